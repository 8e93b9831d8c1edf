#pragma once
// The one way the app's cloud clients reach the network: a request goes out
// through one QNetworkAccessManager on the main thread and comes back as
// one CloudOutcome. Each client builds its CloudRequest and classifies the
// outcome by its own rules, so both halves are tested without a network.
//
//   - The time-out is the time allowed without progress (20 s unless the
//     request says otherwise); the whole exchange ends after kCloudDeadline
//     however steadily a slow server keeps sending. Nothing is retried and
//     redirects are not followed (a 3xx is an answer like any other), so a
//     credential never travels to an address nobody checked.
//   - An answer is at most kCloudAnswerCap bytes: a longer one is cut off
//     and fails as a transport failure saying so.
//   - The system proxy is used, except for loopback hosts.
//   - Every request carries a credential: one addressed to plain http off
//     this machine, or to a host under ".invalid", is not sent and fails as
//     a transport failure naming the address (Net/cloud_address.h).
//   - TLS peers are checked against the system's CAs plus the extra ones
//     of the options (tests trust their throwaway CA this way, never
//     through a setting); tests may also shorten every time-out.
// Nothing here logs requests or answers, so no token can reach a log.
//
// Use on the main thread. Requests still in flight when the transport is
// destroyed never complete; the app keeps one transport for its whole life.

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "Core/task.h"

namespace tessal::app {

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// Cloud answers are device, hosting and traffic records: kilobytes.
inline constexpr qint64 kCloudAnswerCap = qint64{4} << 20;
inline constexpr std::chrono::seconds kCloudDeadline{60};

struct CloudRequest {
  QByteArray method = "GET";
  QUrl url;
  Headers headers;  // sent in this order
  std::optional<QByteArray> body;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);

  // The header's value, or none (names compare case-insensitively).
  std::optional<QByteArray> header(const QByteArray& name) const;
};

struct CloudOutcome {
  enum class Kind { transportFailure, notHttp, answered };
  Kind kind = Kind::answered;
  QString failure;  // transportFailure: what went wrong, for the user
  int status = 0;   // answered
  QByteArray body;  // answered

  static CloudOutcome transport(QString text) { return {Kind::transportFailure, std::move(text), 0, {}}; }
  static CloudOutcome notHttp() { return {Kind::notHttp, {}, 0, {}}; }
  static CloudOutcome answer(int status, QByteArray body) { return {Kind::answered, {}, status, std::move(body)}; }
};

class CloudTransport {
 public:
  struct Options {
    QList<QSslCertificate> extraCAs;
    std::optional<std::chrono::milliseconds> timeout;   // replaces every request's
    std::optional<std::chrono::milliseconds> deadline;  // replaces kCloudDeadline
  };
  explicit CloudTransport(Options options = {});
  CloudTransport(const CloudTransport&) = delete;
  CloudTransport& operator=(const CloudTransport&) = delete;

  Task<CloudOutcome> send(CloudRequest request);

 private:
  QNetworkAccessManager manager_;
  Options options_;
};

}  // namespace tessal::app
