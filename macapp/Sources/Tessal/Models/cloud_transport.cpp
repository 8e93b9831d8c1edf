#include "Models/cloud_transport.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <memory>

#include "Net/cloud_address.h"
#include "Net/loopback_bypassing_proxies.h"
#include "Net/reply_finished.h"
#include "Core/user_text.h"

namespace tessal::app {

namespace {

// Why a reply was ended before its end: set by its handlers, which may run
// after the awaiting task has moved on, so they share it rather than borrow.
struct Cut {
  bool timedOut = false;
  bool tooLarge = false;
};

CloudOutcome outcomeOf(QNetworkReply& reply, const Cut& cut) {
  if (cut.tooLarge) {
    return CloudOutcome::transport(userText("The server's answer is larger than %1 MiB.").arg(kCloudAnswerCap >> 20));
  }
  const auto error = reply.error();
  // Qt's codes below 200 are connection, TLS and proxy failures; the others
  // come with an HTTP status when there was one.
  if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) {
    if (cut.timedOut) return CloudOutcome::transport(userText("The request timed out."));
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
  auto cut = std::make_shared<Cut>();
  // A transfer time-out aborts the reply; tell it from other failures.
  QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [reply, cut](QNetworkReply::NetworkError e) {
    if (e == QNetworkReply::OperationCanceledError && reply->isRunning()) cut->timedOut = true;
  });
  // The body is held until the end: stop taking it past the cap.
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, cut] {
    if (reply->bytesAvailable() <= kCloudAnswerCap || cut->tooLarge) return;
    cut->tooLarge = true;
    reply->abort();
  });
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, [reply, cut] {
    cut->timedOut = true;
    reply->abort();
  });
  deadline->start(options_.deadline.value_or(kCloudDeadline));
  co_await ReplyFinished{reply};
  deadline->stop();
  CloudOutcome outcome = outcomeOf(*reply, *cut);
  reply->deleteLater();
  co_return outcome;
}

}  // namespace tessal::app
