/*
 * Answers each proxy query with NoProxy for a loopback peer host, and otherwise with the system's
 * proxies.
 */
#include "Net/loopback_bypassing_proxies.h"

#include "Net/cloud_address.h"

namespace tessal::app {

QList<QNetworkProxy> LoopbackBypassingProxies::queryProxy(const QNetworkProxyQuery& query) {
  if (isLoopbackHost(query.peerHostName())) return {QNetworkProxy(QNetworkProxy::NoProxy)};
  return systemProxyForQuery(query);
}

}  // namespace tessal::app
