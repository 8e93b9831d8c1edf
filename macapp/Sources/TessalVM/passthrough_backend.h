#pragma once
// The Linux VM backend: host passthrough. No separate kernel is booted; the
// "guest" is the host itself, as far as the runner's users can tell:
//   - guest vsock port 2375 is the host's Docker Engine socket, so the relay
//     reaches the real engine; the clock push to port 2376 is recorded;
//   - the guest's network address is the host's side of Docker's default
//     bridge, written as a DHCP lease for the VM's MAC address into the lease
//     file (when one is named);
//   - the guest stops by itself when the engine's socket goes away;
//   - an engine this user cannot use fails the start with the reason's
//     sentinel (common/engine_access.h).
// The kernel, initial RAM disk, data disk and shared folder are checked and
// held, never booted or mounted; the console carries nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/engine_access.h"
#include "common/host_engine_socket.h"
#include "common/serial_queue.h"
#include "macapp/Sources/TessalVM/passthrough_vsock.h"
#include "macapp/Sources/TessalVM/runner_log.h"
#include "macapp/Sources/TessalVM/vm_backend.h"

namespace tessal::vm {

inline constexpr uint32_t kGuestEnginePort = 2375;
inline constexpr uint32_t kGuestClockPort = 2376;
// memMB × 1 MiB must fit in 64 bits.
inline constexpr uint64_t kMemMBLimit = uint64_t{1} << 44;

struct PassthroughOptions {
  std::string engineSocket{kDefaultHostEngineSocket};
  // The DHCP lease file to write the guest's lease into; none: nothing is written.
  std::optional<std::filesystem::path> leaseFile;
  // How often the engine's socket is looked for.
  std::chrono::milliseconds watchInterval{1000};
  // Whether the engine's daemon is installed, asked when its socket does not answer.
  std::function<bool()> engineInstalled = [] { return tessal::engineInstalled(); };
};

class PassthroughBackend final : public VmBackend {
 public:
  // log receives the lease line when the lease cannot be written (not fatal).
  PassthroughBackend(PassthroughOptions options, SerialQueue& queue, Clock& clock, LineSink log);
  ~PassthroughBackend() override;  // stops watching the engine
  PassthroughBackend(const PassthroughBackend&) = delete;
  PassthroughBackend& operator=(const PassthroughBackend&) = delete;

  [[nodiscard]] Status attachDisk(const std::filesystem::path& image) override;
  [[nodiscard]] Status validate(const VmConfiguration& config) override;
  // Fails when the engine does not answer on its socket, with the sentinel
  // of the reason: not installed, not running, or no permission.
  [[nodiscard]] Status start(const VmConfiguration& config, VmDelegate& delegate) override;
  VsockDevice* socketDevice() override { return &vsock_; }

  PassthroughVsock& vsock() { return vsock_; }

 private:
  void writeGuestLease(const VmConfiguration& config);
  void watchEngine(std::stop_token stop, VmDelegate& delegate);

  PassthroughOptions options_;
  SerialQueue& queue_;
  Clock& clock_;
  LineSink log_;
  UniqueFd disk_;
  PassthroughVsock vsock_;
  std::jthread watcher_;
};

}  // namespace tessal::vm
