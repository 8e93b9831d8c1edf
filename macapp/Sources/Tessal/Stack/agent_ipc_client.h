#pragma once
// The agent's local HTTP API over its unix socket, as the account removal
// uses it (list the instances and the domains, delete instances, bindings
// and domains) and the hosting poll (the state of the agent's cloud link). One HTTP/1.0 request without a body per connection, read
// until the agent closes. A DELETE of something the agent no longer has
// (404) counts as done.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Core/places.h"
#include "Core/scheduler.h"
#include "Core/task.h"
#include "common/error.h"

namespace tessal::app {

class AgentIPCClient {
 public:
  static constexpr std::chrono::seconds kTimeout{10};
  // The whole exchange, however slowly the agent answers.
  static constexpr std::chrono::seconds kDeadline{30};

  struct Instance {
    std::string id;                      // "id"
    std::string templateId;              // "template_id"
    std::optional<std::string> runtime;  // "runtime"
    bool operator==(const Instance&) const = default;
  };
  struct Domain {
    std::string domain;  // "domain"
    bool operator==(const Domain&) const = default;
  };

  // The agent's link to the cloud, from its system status.
  struct CloudLink {
    enum class State { disabled, connecting, connected, refused };
    State state = State::connecting;
    // The last dial's refusal for its token (401, 403): confirmed
    // (refused) or not yet (connecting); else 0.
    int httpStatus = 0;
    int64_t since = 0;   // unix seconds
    bool operator==(const CloudLink&) const = default;
  };

  struct Failure {
    enum class Kind { http, unreachable, malformed };
    Kind kind;
    int status = 0;    // http
    std::string body;  // http: the body as UTF-8, empty when it is not

    static Failure http(int status, std::string body) { return {Kind::http, status, std::move(body)}; }
    static Failure unreachable() { return {Kind::unreachable}; }
    static Failure malformed() { return {Kind::malformed}; }

    // "The hosting agent refused (<code>): <body>",
    // "The hosting agent is not answering on this computer.",
    // "The hosting agent sent something unreadable."
    std::string description() const;
    bool operator==(const Failure&) const = default;
  };
  // A Failure, or the decoder's own error for a list that is not the
  // expected JSON (passed on unchanged).
  using Error = std::variant<Failure, tessal::Error>;
  template <class T>
  using Result = std::expected<T, Error>;
  static std::string description(const Error& error);

  // "tessal/agent-v2.sock" in the user's Application Support folder, where
  // the agent puts it by default.
  static std::string defaultSocketPath(const Places& places = Places::fromSystem());

  // Copies share the scheduler, which must outlive every request.
  AgentIPCClient(Scheduler& scheduler, std::string socketPath)
      : scheduler_(&scheduler), socketPath_(std::move(socketPath)) {}

  const std::string& socketPath() const { return socketPath_; }

  // From the main thread; the exchange runs on a worker thread.
  Task<Result<std::vector<Instance>>> instances() const;
  Task<Result<std::vector<Domain>>> domains() const;
  Task<Result<void>> deleteInstance(std::string id) const;
  Task<Result<void>> deleteBinding(std::string domain) const;
  Task<Result<void>> deleteDomain(std::string domain) const;
  // None from an agent that does not report its link, or names a state this
  // app does not know: unknown, never refused.
  Task<Result<std::optional<CloudLink>>> cloudLink() const;

  // Percent-encodes every byte that a URL path does not allow, and "/", so
  // an id or a domain stays one path segment.
  static std::string escape(std::string_view text);

  // The blocking exchange: the body of a 2xx answer (empty for an allowed
  // 404), or the Failure.
  static std::expected<std::string, Failure> request(const std::string& socketPath, std::string_view method,
                                                     std::string_view path, bool allowNotFound);

 private:
  Task<std::expected<std::string, Failure>> send(std::string method, std::string path, bool allowNotFound) const;

  Scheduler* scheduler_;
  std::string socketPath_;
};

// The answers' decoders (JSON arrays of records; other keys ignored).
[[nodiscard]] tessal::Result<std::vector<AgentIPCClient::Instance>> decodeAgentInstances(std::string_view body);
[[nodiscard]] tessal::Result<std::vector<AgentIPCClient::Domain>> decodeAgentDomains(std::string_view body);
// The "cloud_link" member of the system status (an object; other keys ignored).
[[nodiscard]] tessal::Result<std::optional<AgentIPCClient::CloudLink>> decodeAgentCloudLink(std::string_view body);

}  // namespace tessal::app
