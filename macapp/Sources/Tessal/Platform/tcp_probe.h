#pragma once
// One TCP connection attempt, classified: did something answer on this
// host and port? The hosting poll asks it of the local ports domains point
// to, and the watchdog of the guest's HTTPS port.

#include <chrono>
#include <cstdint>
#include <string>

#include "Core/scheduler.h"
#include "Core/task.h"

namespace tessal::app {

enum class ProbeResult {
  reachable,  // a connection was made
  refused,    // the host answered, but nothing listens on the port
  blocked,    // no answer within the time-out, or the attempt failed otherwise
};

// Resolves host and tries each of its addresses in turn, all within one
// time-out; the best answer any address gave wins ("localhost" counts as
// reachable when a service listens on ::1 or on 127.0.0.1 alone). The
// attempt runs off the main thread; the result is delivered on it, once.
Task<ProbeResult> tcpProbe(Scheduler& scheduler, std::string host, uint16_t port,
                           std::chrono::milliseconds timeout);

}  // namespace tessal::app
