#pragma once
// The runner's virtual machine: builds and validates the configuration from
// the settings, starts the VM through its backend, then the Docker relay and
// the clock push (first after 3 s, then every 60 s). Everything after the
// configuration runs on the VM queue. Fatal failures write their line and
// call exit(1), or the engine reason's status (common/engine_access.h) when
// the engine cannot be used; a guest that stops by itself ends with exit(0).

#include <functional>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/serial_queue.h"
#include "macapp/Sources/TessalVM/docker_proxy.h"
#include "macapp/Sources/TessalVM/runner_log.h"
#include "macapp/Sources/TessalVM/vm_backend.h"
#include "macapp/Sources/TessalVM/vm_settings.h"

namespace tessal::vm {

inline constexpr std::chrono::seconds kFirstClockPush{3};
inline constexpr std::chrono::seconds kClockPushEvery{60};
inline constexpr std::chrono::seconds kClockCloseAfter{1};

class VMSpike final : public VmDelegate {
 public:
  // exit ends the process in the program; tests record the status instead.
  VMSpike(VmSettings settings, VmBackend& backend, SerialQueue& queue, Clock& clock, LineSink log,
          std::function<void(int status)> exit);

  // On the calling thread up to validation, then on the queue.
  void boot();

  // VmDelegate methods, on the queue.
  void guestDidStop() override;
  void didStopWithError(const Error& error) override;

  // The relay once it started (null before, or when it failed). Queue only.
  const DockerVsockProxy* dockerProxy() const { return dockerProxy_.get(); }

 private:
  void die(std::string_view message, int status = 1);
  void startDockerProxy();
  void startTimeSync();
  void timeSyncFired();
  void pushTime(VsockDevice& device);

  VmSettings settings_;
  VmBackend& backend_;
  SerialQueue& queue_;
  Clock& clock_;
  LineSink log_;
  std::function<void(int)> exit_;
  VmConfiguration config_;
  std::unique_ptr<DockerVsockProxy> dockerProxy_;
};

}  // namespace tessal::vm
