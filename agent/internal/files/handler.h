#pragma once
// The dashboard's file requests over the cloud link ("agent:files_request"):
// list, create folders in, upload to, download from and delete in the web
// root of a container instance, that is its first writable bind volume under
// "/var/lib/tessal/". Each request is answered with one
// "agent:files_response" {"request_id", "ok", "op", "data" | "error"}.
//
// Requests run on the link's reader thread, one at a time, in arrival order;
// an upload or download of up to 25 MiB holds the link for its duration.
//
//   files::Handler files(emit, store, log.component("files"));
//   files.Register(client);

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/internal/logging/logger.h"
#include "agent/internal/store/store.h"
#include "common/error.h"

namespace tessal::files {

inline constexpr std::string_view kRequestEvent = "agent:files_request";
inline constexpr std::string_view kResponseEvent = "agent:files_response";
inline constexpr std::string_view kWebrootPrefix = "/var/lib/tessal/";
inline constexpr size_t kMaxContentChars = 52428800;  // 50 MiB of base64
inline constexpr int64_t kMaxFileBytes = 26214400;    // 25 MiB

// Sends one event with one argument over the link.
using Emit = std::function<Status(std::string_view event, nlohmann::ordered_json arg)>;

struct Request {
  std::string requestId;
  std::string instanceId;
  std::string op;
  std::string path;
  std::string content;  // upload: standard base64
};

class Handler {
 public:
  // `store` must outlive the handler. `webrootPrefix` is where web roots
  // may lie (tests use a folder of their own).
  Handler(Emit emit, store::Store& store, logging::Logger log, std::string webrootPrefix = std::string(kWebrootPrefix))
      : emit_(std::move(emit)), store_(store), log_(std::move(log)), prefix_(std::move(webrootPrefix)) {}

  // Registers handle for "agent:files_request" on any client with
  // On(event, function of the raw argument texts).
  template <class Client>
  void Register(Client& client) {
    client.On(std::string(kRequestEvent), [this](const std::vector<std::string>& args) { handle(args); });
  }

  // The event's arguments as raw JSON texts; only the first is read.
  void handle(const std::vector<std::string>& args);

  // The instance's web root, or "instance <id> not found", "instance has no
  // stored spec", "decode spec: ...", "no writable bind volume under
  // /var/lib/tessal/".
  [[nodiscard]] Result<std::string> resolveWebroot(const std::string& instanceId);

  // The op's answer data; the error's text is the failure answer.
  [[nodiscard]] Result<nlohmann::ordered_json> serve(const Request& req);

 private:
  void reply(const Request& req, const Result<nlohmann::ordered_json>& result);

  Emit emit_;
  store::Store& store_;
  logging::Logger log_;
  std::string prefix_;
};

}  // namespace tessal::files
