#include "macapp/Sources/TessalVM/vm_spike.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "common/engine_access.h"
#include "macapp/Sources/TessalVM/clock_push.h"

namespace tessal::vm {

VMSpike::VMSpike(VmSettings settings, VmBackend& backend, SerialQueue& queue, Clock& clock, LineSink log,
                 std::function<void(int status)> exit)
    : settings_(std::move(settings)),
      backend_(backend),
      queue_(queue),
      clock_(clock),
      log_(std::move(log)),
      exit_(std::move(exit)) {}

void VMSpike::die(std::string_view message, int status) {
  log_(message);
  exit_(status);
}

void VMSpike::boot() {
  log_("boot() begin");
  config_.kernel = settings_.kernel;
  if (settings_.initrd) config_.initrd = *settings_.initrd;
  config_.cmdline = settings_.cmdline;
  config_.cpus = settings_.cpus;
  config_.memMB = settings_.memMB;
  config_.macAddress = kGuestMac;
  if (settings_.disk) {
    if (auto attached = backend_.attachDisk(*settings_.disk); !attached) {
      return die("disk: " + attached.error().message());
    }
  }
  if (settings_.share) config_.share = *settings_.share;
  config_.relaySocket = settings_.dockerSock;
  if (auto valid = backend_.validate(config_); !valid) return die("config invalid: " + valid.error().message());
  log_(fmt::format("config valid; starting ({} cpu, {} MB)", settings_.cpus, settings_.memMB));

  queue_.post([this] {
    if (auto started = backend_.start(config_, *this); !started) {
      // An engine this user cannot use ends with its reason's own status.
      auto engine = engineAccessOf(started.error());
      return die("start failed: " + started.error().message(), engine ? engineExitStatus(*engine) : 1);
    }
    log_("started");
    startDockerProxy();
    startTimeSync();
  });
}

void VMSpike::guestDidStop() {
  log_("guest stopped");
  exit_(0);
}

void VMSpike::didStopWithError(const Error& error) { die("guest stopped with error: " + error.message()); }

void VMSpike::startDockerProxy() {
  VsockDevice* device = backend_.socketDevice();
  if (device == nullptr) {
    log_("no vsock device");
    return;
  }
  auto proxy = std::make_unique<DockerVsockProxy>(settings_.dockerSock, settings_.vsockPort, *device, queue_);
  if (auto started = proxy->start(); !started) {
    log_("docker proxy failed: " + started.error().message());
    return;
  }
  dockerProxy_ = std::move(proxy);
  log_(fmt::format("docker proxy ready \u2014 unix:{} -> vsock:{}", settings_.dockerSock, settings_.vsockPort));
}

void VMSpike::startTimeSync() {
  queue_.postAfter(kFirstClockPush, [this] { timeSyncFired(); });
}

void VMSpike::timeSyncFired() {
  queue_.postAfter(kClockPushEvery, [this] { timeSyncFired(); });
  if (VsockDevice* device = backend_.socketDevice()) pushTime(*device);
}

void VMSpike::pushTime(VsockDevice& device) {
  // A guest not listening yet is tried again at the next firing, silently.
  auto connection = device.connect(settings_.timePort);
  if (!connection) return;
  std::string line = clockPushLine(clock_.now());
  // One write; a short or failed one is not noticed.
  [[maybe_unused]] auto sent = ::send(connection->get(), line.data(), line.size(), MSG_NOSIGNAL);
  ::shutdown(connection->get(), SHUT_WR);
  queue_.postAfter(kClockCloseAfter, [held = std::move(*connection)]() mutable { held.reset(); });
}

}  // namespace tessal::vm
