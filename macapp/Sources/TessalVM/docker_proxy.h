#pragma once
// The Docker relay: a host unix socket whose every connection gets its own
// vsock connection to the guest's Docker Engine port; bytes are copied both
// ways until each side has finished. It knows nothing of the protocol, so
// streamed and hijacked answers (pulls, logs, attach) pass through unchanged.
//
// Threads: one accept thread; the VM queue for every vsock connect; two per
// bridged connection for the copies, parked for the next one when done. The socket file is created owner-only
// (0600) at exactly sockPath and is never removed at exit; the next start
// replaces a leftover file.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/serial_queue.h"
#include "common/unique_fd.h"
#include "macapp/Sources/TessalVM/vm_backend.h"

namespace tessal::vm {

class DockerVsockProxy {
 public:
  // device and vmQueue must outlive the relay; every call on device is made
  // on vmQueue.
  DockerVsockProxy(std::string sockPath, uint32_t port, VsockDevice& device, SerialQueue& vmQueue);
  // Stops accepting, ends the open bridges and waits (bounded) for them and
  // for connects still queued. The socket file stays.
  ~DockerVsockProxy();
  DockerVsockProxy(const DockerVsockProxy&) = delete;
  DockerVsockProxy& operator=(const DockerVsockProxy&) = delete;

  // Creates the socket and the accept thread. Errors read "<op>: <system
  // text>", op being "socket", "path too long", "bind" or "listen". Call once.
  [[nodiscard]] Status start();

  // Bridged connections not yet cleaned up.
  size_t connectionCount() const;

 private:
  struct Shared;

  void acceptLoop(std::stop_token stop);
  void connectGuest(UniqueFd host);

  std::string sockPath_;
  uint32_t port_;
  VsockDevice& device_;
  SerialQueue& vmQueue_;
  UniqueFd listenFd_;
  // Outlives the relay in threads that finish after it.
  std::shared_ptr<Shared> shared_;
  std::jthread acceptThread_;
};

}  // namespace tessal::vm
