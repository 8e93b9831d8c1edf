// TessalVM: boots the VM the app asks for, relays Docker's socket into it and
// keeps its clock. Its own lines go to standard error with "tessal-vm: ".
// No handler for SIGTERM or SIGINT: the app's SIGTERM ends the process at once.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/host_engine_socket.h"
#include "common/serial_queue.h"
#include "macapp/Sources/TessalVM/passthrough_backend.h"
#include "macapp/Sources/TessalVM/runner_log.h"
#include "macapp/Sources/TessalVM/vm_settings.h"
#include "macapp/Sources/TessalVM/vm_spike.h"

namespace {

std::optional<std::string> nonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessal::vm;
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto settings = parseVmSettings(args);
  if (!settings) {
    writeStderrLine("missing --kernel <vmlinuz>");
    return 1;
  }

  // Settings of the passthrough backend (the platform layer, not the VM):
  // the host engine that stands in for the guest's, and the lease file the
  // app reads the guest's address from.
  PassthroughOptions options;
  options.engineSocket = tessal::hostEngineSocket();
  if (auto leases = nonEmptyEnv("TESSAL_DHCP_LEASES")) options.leaseFile = *leases;

  // Nothing below is ever torn down: the process ends through _Exit or a signal.
  static tessal::SystemClock clock;
  static tessal::SerialQueue queue(clock);
  static PassthroughBackend backend(options, queue, clock, writeStderrLine);
  static VMSpike spike(*settings, backend, queue, clock, writeStderrLine, [](int status) { std::_Exit(status); });
  spike.boot();
  for (;;) ::pause();
}
