#pragma once
// The socket device of the passthrough backend. No guest kernel runs, so a
// guest port is a host unix socket (port 2375: the host's Docker Engine), and
// the guest's clock receiver is a recorder: it reads each clock-push line as
// the guest would and keeps it instead of setting any clock.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "macapp/Sources/TessalVM/vm_backend.h"

namespace tessal::vm {

class PassthroughVsock final : public VsockDevice {
 public:
  PassthroughVsock(std::map<uint32_t, std::string> hostSockets, uint32_t clockPort);
  ~PassthroughVsock() override;  // ends the recorder, cutting a read short
  PassthroughVsock(const PassthroughVsock&) = delete;
  PassthroughVsock& operator=(const PassthroughVsock&) = delete;

  // A port without a host socket or recorder fails as "connection refused".
  [[nodiscard]] Result<UniqueFd> connect(uint32_t port) override;

  // Every clock-push text received so far, oldest first (as sent, line feed
  // included). Waits until the recorder has read what was queued.
  std::vector<std::string> clockLines();

 private:
  void record(std::stop_token stop);

  std::map<uint32_t, std::string> hostSockets_;
  uint32_t clockPort_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<UniqueFd> pending_;
  int reading_ = -1;  // the descriptor the recorder is reading, for a stop to shut down
  std::vector<std::string> lines_;
  std::jthread recorder_;
};

}  // namespace tessal::vm
