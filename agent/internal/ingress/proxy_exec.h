#pragma once
// Commands run inside the proxy container through the engine's exec
// requests: create, start attached (reading the whole output), and read the
// exit code once the engine reports the command finished.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/runtime/container/engine_client.h"
#include "common/error.h"

namespace tessal::ingress {

// The exit code when it could not be learnt: no answer, an undecodable one,
// a missing or null "ExitCode", or a command still running after the wait.
inline constexpr int kUnknownExit = -1;

struct ExecOutcome {
  int exitCode = kUnknownExit;
  std::string output;  // standard output and error as the command wrote them
};

// Runs `cmd` in `container`. With `readExit` false the exit code is not
// asked for (kUnknownExit). Errors: "exec create <status>: <body>", and
// transport or decoding errors unchanged.
[[nodiscard]] Result<ExecOutcome> runInContainer(container::EngineClient& engine, std::string_view container,
                                                 const std::vector<std::string>& cmd, bool readExit,
                                                 std::stop_token stop,
                                                 std::chrono::milliseconds exitWait = std::chrono::seconds(5));

// Appends to `out` the payloads of the whole frames at the start of an
// attached, non-tty stream (framed as below) and returns how many bytes they
// took; nullopt when `body` is not framed that way.
std::optional<size_t> takeFrames(std::string_view body, std::string& out);

// The payload of an attached, non-tty stream: the engine frames it as
// [stream, 0, 0, 0, size (4 bytes, big-endian)] + bytes. A body that is not
// framed that way is returned as it is.
std::string demultiplex(std::string_view body);

}  // namespace tessal::ingress
