#include "Models/cloud_transport.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

#include "Models/cloud_address.h"
#include "Models/loopback_bypassing_proxies.h"
#include "Models/reply_finished.h"
#include "Models/user_text.h"

namespace tessal::app {

namespace {

CloudOutcome outcomeOf(QNetworkReply& reply, bool timedOut) {
  const auto error = reply.error();
  // Qt's codes below 200 are connection, TLS and proxy failures; the others
  // come with an HTTP status when there was one.
  if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) {
    if (timedOut) return CloudOutcome::transport(userText("The request timed out."));
    return CloudOutcome::transport(reply.errorString());
  }
  const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return CloudOutcome::notHttp();
  return CloudOutcome::answer(status.toInt(), reply.readAll());
}

}  // namespace

std::optional<QByteArray> CloudRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

CloudTransport::CloudTransport(Options options) : options_(std::move(options)) {
  manager_.setProxyFactory(new LoopbackBypassingProxies);
  manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

Task<CloudOutcome> CloudTransport::send(CloudRequest request) {
  if (auto refusal = addressRefusal(request.url)) co_return CloudOutcome::transport(*refusal);

  QNetworkRequest out(request.url);
  for (const auto& [name, value] : request.headers) out.setRawHeader(name, value);
  out.setTransferTimeout(static_cast<int>(options_.timeout.value_or(request.timeout).count()));
  if (!options_.extraCAs.isEmpty() && request.url.scheme().compare("https", Qt::CaseInsensitive) == 0) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(options_.extraCAs);
    out.setSslConfiguration(tls);
  }
  QNetworkReply* reply = request.body ? manager_.sendCustomRequest(out, request.method, *request.body)
                                      : manager_.sendCustomRequest(out, request.method);
  // A transfer time-out aborts the reply; tell it from other failures.
  bool timedOut = false;
  QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply, &timedOut](QNetworkReply::NetworkError e) {
    timedOut = e == QNetworkReply::OperationCanceledError && reply->isRunning();
  });
  co_await ReplyFinished{reply};
  CloudOutcome outcome = outcomeOf(*reply, timedOut);
  reply->deleteLater();
  co_return outcome;
}

}  // namespace tessal::app
