#pragma once
// The system's proxy for every host but loopback ones, which a proxy
// elsewhere could not reach. Install with
// QNetworkAccessManager::setProxyFactory(new LoopbackBypassingProxies).

#include <QNetworkProxyFactory>

namespace tessal::app {

class LoopbackBypassingProxies final : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
};

}  // namespace tessal::app
