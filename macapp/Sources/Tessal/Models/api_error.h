#pragma once
// The error of the REST clients and the common classification of an outcome:
//   1. transport failure: network with the transport's text;
//   2. not an HTTP answer: network "Invalid response.";
//   3. forStatus: 401 unauthorized, 403 forbidden (server message, else
//      "This is not allowed for your account.");
//   4. other statuses outside 200-299: server with the status;
//   5. a 2xx body that does not decode: decode; else the record.

#include <QByteArray>
#include <QString>
#include <expected>
#include <optional>
#include <utility>

#include "Models/cloud_transport.h"
#include "common/error.h"

namespace tessal::app {

struct ApiError {
  enum class Kind { forbidden, server, network, unauthorized, decode };
  Kind kind;
  QString message;  // forbidden, network
  int status = 0;   // server

  static ApiError forbidden(QString m) { return {Kind::forbidden, std::move(m)}; }
  static ApiError server(int status) { return {Kind::server, {}, status}; }
  static ApiError network(QString m) { return {Kind::network, std::move(m)}; }
  static ApiError unauthorized() { return {Kind::unauthorized, {}}; }
  static ApiError decode() { return {Kind::decode, {}}; }

  // The text shown to the user.
  QString description() const;
  bool operator==(const ApiError&) const = default;

  // The server's own message of an error body: a non-empty "message"
  // string, else the first element of a non-empty all-string "message"
  // array (even when empty), else a non-empty "error" string. With
  // EmptyText::counts an empty "message" or "error" string counts too.
  enum class EmptyText { skipped, counts };
  static std::optional<QString> serverMessage(const QByteArray& body, EmptyText empty = EmptyText::skipped);
  // What a 401 or 403 stands for; none for every other status.
  static std::optional<ApiError> forStatus(int status, const QByteArray& body);
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// Steps 1 to 4: the 2xx body, or the error.
[[nodiscard]] ApiResult<QByteArray> acceptedBody(const CloudOutcome& outcome);

// All five steps with decode reading a 2xx body.
template <class Decode>
auto classifyRead(const CloudOutcome& outcome, Decode decode)
    -> ApiResult<typename std::invoke_result_t<Decode, const QByteArray&>::value_type> {
  auto body = acceptedBody(outcome);
  if (!body) return std::unexpected(body.error());
  auto record = decode(*body);
  if (!record) return std::unexpected(ApiError::decode());
  return std::move(*record);
}

}  // namespace tessal::app
