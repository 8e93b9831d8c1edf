/*
 * Talks to the hosting agent over HTTP on a Unix socket. Each public call builds a method and
 * path, and send runs the blocking exchange on the scheduler's worker thread. request turns
 * transport and status outcomes into a Failure, then a strict JSON decoder turns the body into
 * instances, domains or the cloud link's state. Callers get either a Failure (http, unreachable,
 * malformed) or a decoding tessal::Error, and description makes a sentence of either. Deletes
 * treat a 404 as done, so removing something already gone succeeds.
 */
#include "Stack/agent_ipc_client.h"

#include <algorithm>
#include <iterator>

#include "Core/strict_json.h"
#include "Stack/unix_http_exchange.h"
#include "common/utf8.h"

namespace tessal::app {

namespace {

using Failure = AgentIPCClient::Failure;
using Json = strict::Json;

// The characters a URL path keeps as they are, "/" left out. ";" is encoded
// as well: some servers take it for the start of path parameters.
bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "/", ";", "?", "#" and "%" are missing from this list, so they are encoded: an id "a/b" stays
  // one segment as "a%2Fb".
  return std::string_view("-._~!$&'()*+,=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Needs an object with string "id" and "template_id"; "runtime" may be absent. The first error
// from the strict helpers is passed on as it is.
tessal::Result<AgentIPCClient::Instance> instance(const Json& value) {
  if (!value.is_object()) return fail("instance: expected object");
  using Instance = AgentIPCClient::Instance;
  Instance out;
  auto texts = strict::strings(value, out, {{"id", &Instance::id}, {"template_id", &Instance::templateId}});
  if (!texts) return std::unexpected(texts.error());
  auto runtime = strict::optStrings(value, out, {{"runtime", &Instance::runtime}});
  if (!runtime) return std::unexpected(runtime.error());
  return out;
}

tessal::Result<AgentIPCClient::Domain> domain(const Json& value) {
  if (!value.is_object()) return fail("domain: expected object");
  auto name = strict::string(value, "domain");
  if (!name) return std::unexpected(name.error());
  return AgentIPCClient::Domain{std::move(*name)};
}

// A DELETE's outcome without its body.
AgentIPCClient::Result<void> done(const std::expected<std::string, Failure>& body) {
  // The body is dropped, including the empty one a tolerated 404 gives.
  if (!body) return std::unexpected(body.error());
  return {};
}

// A transport Failure and a decoding tessal::Error both become this Result's error, so callers
// tell them apart by the variant's alternative.
template <class T>
AgentIPCClient::Result<T> decoded(const std::expected<std::string, Failure>& body,
                                  tessal::Result<T> (*decode)(std::string_view)) {
  if (!body) return std::unexpected(body.error());
  auto records = decode(*body);
  if (!records) return std::unexpected(records.error());
  return std::move(*records);
}

}  // namespace

// Each kind has its case; the trailing return is reached only when kind holds none of them.
std::string Failure::description() const {
  switch (kind) {
    case Kind::http: return "The hosting agent refused (" + std::to_string(status) + "): " + body;
    case Kind::unreachable: return "The hosting agent is not answering on this computer.";
    case Kind::malformed: return "The hosting agent sent something unreadable.";
  }
  return {};
}

std::string AgentIPCClient::description(const Error& error) {
  if (const auto* failure = std::get_if<Failure>(&error)) return failure->description();
  return std::get<tessal::Error>(error).message();
}

std::string AgentIPCClient::defaultSocketPath(const Places& places) {
  return (places.agentDataFolder() / "agent-v2.sock").string();
}

// Works byte by byte: each byte outside keptInSegment becomes "%" and two uppercase hex digits,
// high nibble first. A space (0x20) gives "%20", and "é" (C3 A9) gives "%C3%A9".
std::string AgentIPCClient::escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::expected<std::string, Failure> AgentIPCClient::request(const std::string& socketPath, std::string_view method,
                                                            std::string_view path, bool allowNotFound) {
  auto answer = unixHttpExchange(socketPath, method, path, {.timeout = kTimeout, .deadline = kDeadline, .contentLengthZero = true});
  if (!answer) {
    // Only an unreachable socket maps to unreachable; every other exchange failure is reported as
    // malformed.
    return std::unexpected(answer.error() == UnixHttpFailure::unreachable ? Failure::unreachable()
                                                                           : Failure::malformed());
  }
  if (!answer->status) return std::unexpected(Failure::malformed());
  int status = *answer->status;
  // With allowNotFound, a 404 is a success with an empty body.
  if (allowNotFound && status == 404) return std::string();
  if (status < 200 || status > 299) {
    // A body that is not valid UTF-8 is replaced by an empty string before it becomes part of the
    // failure's text.
    return std::unexpected(Failure::http(status, utf8::valid(answer->body) ? std::move(answer->body) : std::string()));
  }
  return std::move(answer->body);
}

Task<std::expected<std::string, Failure>> AgentIPCClient::send(std::string method, std::string path,
                                                               bool allowNotFound) const {
  // The lambda holds its own copies of the socket path, method and path, so the work on the other
  // thread reads nothing from this object or from the caller's strings.
  auto work = [socketPath = socketPath_, method = std::move(method), path = std::move(path), allowNotFound] {
    return request(socketPath, method, path, allowNotFound);
  };
  co_return co_await scheduler_->runOffThread(std::move(work));
}

Task<AgentIPCClient::Result<std::vector<AgentIPCClient::Instance>>> AgentIPCClient::instances() const {
  auto exchange = send("GET", "/v1/admin/instances", false);
  auto body = co_await exchange;
  co_return decoded(body, decodeAgentInstances);
}

Task<AgentIPCClient::Result<std::vector<AgentIPCClient::Domain>>> AgentIPCClient::domains() const {
  auto exchange = send("GET", "/v1/admin/domains", false);
  auto body = co_await exchange;
  co_return decoded(body, decodeAgentDomains);
}

Task<AgentIPCClient::Result<std::optional<AgentIPCClient::CloudLink>>> AgentIPCClient::cloudLink() const {
  auto exchange = send("GET", "/v1/system/status", false);
  auto body = co_await exchange;
  co_return decoded(body, decodeAgentCloudLink);
}

Task<AgentIPCClient::Result<void>> AgentIPCClient::deleteInstance(std::string id) const {
  // "hard=1" is sent as the query. A 404 is allowed so that deleting an instance already removed
  // still succeeds.
  auto exchange = send("DELETE", "/v1/admin/instances/" + escape(id) + "?hard=1", true);
  auto body = co_await exchange;
  co_return done(body);
}

Task<AgentIPCClient::Result<void>> AgentIPCClient::deleteBinding(std::string domain) const {
  auto exchange = send("DELETE", "/v1/admin/bindings/" + escape(domain), true);
  auto body = co_await exchange;
  co_return done(body);
}

Task<AgentIPCClient::Result<void>> AgentIPCClient::deleteDomain(std::string domain) const {
  auto exchange = send("DELETE", "/v1/admin/domains/" + escape(domain), true);
  auto body = co_await exchange;
  co_return done(body);
}

tessal::Result<std::vector<AgentIPCClient::Instance>> decodeAgentInstances(std::string_view body) {
  return strict::decodeList<AgentIPCClient::Instance>(body, instance);
}

tessal::Result<std::vector<AgentIPCClient::Domain>> decodeAgentDomains(std::string_view body) {
  return strict::decodeList<AgentIPCClient::Domain>(body, domain);
}

// The result is nullopt when the status has no "cloud_link" object or its state is none of the
// four known ones; a wrong type is an error. A missing http_status or since becomes 0. For
// example, {"cloud_link":{"state":"connected","since":5}} gives {connected, 0, 5}.
tessal::Result<std::optional<AgentIPCClient::CloudLink>> decodeAgentCloudLink(std::string_view body) {
  using CloudLink = AgentIPCClient::CloudLink;
  auto status = strict::parseObject(body);
  if (!status) return std::unexpected(status.error());
  auto link = strict::optObject(*status, "cloud_link");
  if (!link) return std::unexpected(link.error());
  if (!*link) return std::nullopt;
  auto state = strict::string(**link, "state");
  if (!state) return std::unexpected(state.error());
  static constexpr std::pair<std::string_view, CloudLink::State> kStates[] = {
      {"disabled", CloudLink::State::disabled},
      {"connecting", CloudLink::State::connecting},
      {"connected", CloudLink::State::connected},
      {"refused", CloudLink::State::refused}};
  // Searches by the pair's text through a member projection; an unknown state falls through to
  // nullopt below.
  auto known = std::ranges::find(kStates, *state, &std::pair<std::string_view, CloudLink::State>::first);
  if (known == std::end(kStates)) return std::nullopt;
  auto httpStatus = strict::optInteger<int>(**link, "http_status");
  if (!httpStatus) return std::unexpected(httpStatus.error());
  auto since = strict::optInteger<int64_t>(**link, "since");
  if (!since) return std::unexpected(since.error());
  return CloudLink{known->second, httpStatus->value_or(0), since->value_or(0)};
}

}  // namespace tessal::app
