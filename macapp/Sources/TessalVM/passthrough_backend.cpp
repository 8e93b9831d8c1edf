/*
 * Implements the passthrough backend. validate checks the kernel and RAM disk files, the shared
 * folder, CPU and memory ranges, and that the relay path is not the engine's socket. start refuses
 * an engine the user cannot use, writes a DHCP lease when a lease file is named, then starts a
 * watcher thread. The watcher polls the engine's socket and posts guestDidStop onto the serial
 * queue once it is gone. The destructor stops and joins that thread.
 */
#include "macapp/Sources/TessalVM/passthrough_backend.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/runtime/container/engine_client.h"
#include "common/os_error.h"
#include "macapp/Sources/TessalVM/bridge_gateway.h"
#include "macapp/Sources/TessalVM/dhcp_lease.h"

namespace tessal::vm {

namespace {

// The lease expires 24 hours after it is written.
constexpr std::chrono::hours kLeaseTime{24};

// Opening read-only proves access, and fstat on that same descriptor checks the type of the file
// actually opened; a directory or socket fails as "not a regular file". Errors are prefixed with
// what, e.g. "kernel".
Status readableFile(std::string_view what, const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(wrap(what, osError("open", path.string(), errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(wrap(what, osError("stat", path.string(), errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: {} is not a regular file", what, path.string()));
  return {};
}

// weakly_canonical resolves symlinks and dot segments, so two spellings of one socket path compare
// equal.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::weakly_canonical(a, ec) == std::filesystem::weakly_canonical(b, ec);
}

}  // namespace

// vsock_ is built from options_.engineSocket after the move, which holds because options_ is
// declared before vsock_.
PassthroughBackend::PassthroughBackend(PassthroughOptions options, SerialQueue& queue, Clock& clock, LineSink log)
    : options_(std::move(options)),
      queue_(queue),
      clock_(clock),
      log_(std::move(log)),
      vsock_({{kGuestEnginePort, options_.engineSocket}}, kGuestClockPort) {}

// request_stop ends the watcher's sleep; joining means it no longer touches queue_, clock_ or the
// delegate afterwards.
PassthroughBackend::~PassthroughBackend() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

Status PassthroughBackend::attachDisk(const std::filesystem::path& image) {
  // Held open read-write for the life of the VM, as an attached disk is.
  UniqueFd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
  // On failure the previously held disk, if any, stays attached.
  if (!fd) return fail(osError("open", image.string(), errno));
  disk_ = std::move(fd);
  return {};
}

Status PassthroughBackend::validate(const VmConfiguration& config) {
  if (auto ok = readableFile("kernel", config.kernel); !ok) return ok;
  if (config.initrd) {
    if (auto ok = readableFile("initial RAM disk", *config.initrd); !ok) return ok;
  }
  if (config.share) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*config.share, ec)) {
      return fail(fmt::format("shared folder {}: not a directory", config.share->string()));
    }
  }
  // hardware_concurrency may report 0, hence the floor of 1; with 8 cores, 1 to 8 CPUs pass.
  int64_t maxCpus = std::max(1u, std::thread::hardware_concurrency());
  if (config.cpus < 1 || config.cpus > maxCpus) {
    return fail(fmt::format("CPU count {} is outside 1 to {}", config.cpus, maxCpus));
  }
  // The limit is 2^44, and 2^44 × 2^20 bytes would be 2^64, so any accepted size in bytes fits in
  // 64 bits.
  if (config.memMB < 1 || config.memMB >= kMemMBLimit) {
    return fail(fmt::format("memory size {} MB is outside 1 to {} MB", config.memMB, kMemMBLimit - 1));
  }
  // The relay removes a leftover file at its path before it binds: never the
  // engine's own socket.
  if (sameFile(config.relaySocket, options_.engineSocket)) {
    return fail(fmt::format("Docker socket {} is the engine's own socket", config.relaySocket));
  }
  return {};
}

Status PassthroughBackend::start(const VmConfiguration& config, VmDelegate& delegate) {
  const EngineCheck engine = checkEngine(options_.engineSocket, options_.engineInstalled());
  if (engine.access != EngineAccess::usable) {
    const Sentinel& reason = *engineAccessError(engine.access);
    // The message reads "<reason text>: <detail>", and the reason's sentinel is wrapped so callers
    // can match it.
    return fail(Error(fmt::format("{}: {}", reason.text, engine.detail), Error(reason)));
  }
  // A lease that cannot be written is only logged; start still succeeds.
  if (options_.leaseFile) writeGuestLease(config);
  // The watcher holds the delegate by reference, so the delegate must outlive the backend or its
  // start.
  watcher_ = std::jthread([this, &delegate](std::stop_token stop) { watchEngine(stop, delegate); });
  return {};
}

void PassthroughBackend::writeGuestLease(const VmConfiguration& config) {
  container::EngineClient engine(options_.engineSocket);
  auto gateway = bridgeGateway(engine, {});
  if (!gateway) {
    log_(fmt::format("dhcp lease: {}", gateway.error().message()));
    return;
  }
  // The lease value is the expiry in Unix seconds.
  Lease lease{"tessal-vm", *gateway, config.macAddress, unixSeconds(clock_.now() + kLeaseTime)};
  if (auto written = writeLease(*options_.leaseFile, lease); !written) {
    log_(fmt::format("dhcp lease: {}", written.error().message()));
  }
}

void PassthroughBackend::watchEngine(std::stop_token stop, VmDelegate& delegate) {
  // sleepFor returns false on a stop, which ends the loop without reporting a stop of the guest.
  while (clock_.sleepFor(options_.watchInterval, stop)) {
    struct stat st{};
    if (::stat(options_.engineSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) continue;
    // Posted once, so guestDidStop runs on the serial queue, then the watcher ends.
    queue_.post([&delegate] { delegate.guestDidStop(); });
    return;
  }
}

}  // namespace tessal::vm
