/*
 * Builds one Sample per Collect call from a HostStats and a Clock. It covers CPU busy share
 * against a baseline kept between calls, memory and root file-system use, addresses from the
 * interfaces and the outbound probe, and a public address from a PublicIPCache. The CPU baseline,
 * guarded by cpuMu_, and the cache are the only state kept across calls. NewCollector() owns its
 * host and clock; the other overload only borrows them.
 */
#include "agent/internal/telemetry/collector.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "agent/internal/telemetry/addresses.h"
#include "common/trim_space.h"

namespace tessal::telemetry {
namespace {

constexpr auto kCPUBaseline = std::chrono::milliseconds(200);

class DeviceCollector final : public Collector {
 public:
  DeviceCollector(HostStats& host, Clock& clock, CollectorSettings settings, EchoFetcher fetch)
      : host_(host),
        clock_(clock),
        probe_(std::move(settings.outboundProbe)),
        publicIP_(clock, std::move(settings.publicIPServices), std::move(fetch)) {}

  // For NewCollector(): owns the Linux host and the system clock.
  DeviceCollector(std::unique_ptr<HostStats> host, std::unique_ptr<Clock> clock, CollectorSettings settings)
      : DeviceCollector(*host, *clock, std::move(settings), fetchEcho) {
    // host_ and clock_ were bound before these moves, and moving a unique_ptr transfers only
    // ownership, so the references stay valid.
    ownedHost_ = std::move(host);
    ownedClock_ = std::move(clock);
  }

  Result<Sample> Collect(std::stop_token stop) override {
    Sample s;
    s.CPUUsage = cpuUsage(stop);
    // A zero or unreadable total leaves both RAM fields out. Used memory is capped at the total.
    if (auto total = host_.physicalMemory(); total && *total != 0) {
      s.RAMTotal = *total;
      if (auto used = host_.memoryUsed()) s.RAMUsed = std::min(*used, *total);
    }
    if (auto fs = host_.fileSystem("/")) {
      // Counts are in fragments. For example, 1000 blocks with 250 available at 4096 bytes give
      // 4096000 total and 3072000 used.
      uint64_t total = fs->blocks * fs->fragmentSize;
      uint64_t available = fs->availableBlocks * fs->fragmentSize;
      s.DiskTotal = total;
      // The clamp gives 0 instead of wrapping when available exceeds total.
      s.DiskUsed = total - std::min(total, available);
    }
    auto interfaces = host_.interfaces();
    s.WireguardIP = wireguardIP(interfaces);
    // localIP replaces this outbound hint when it is empty or is the tunnel address.
    s.LocalIP = localIP(interfaces, host_.outboundIP(probe_));
    s.PublicIP = publicIP_.get(stop);
    return s;
  }

 private:
  // Busy percent since the previous call; the first call measures over
  // 200 ms. Held under the lock throughout so two callers do not share a
  // baseline.
  std::optional<double> cpuUsage(std::stop_token stop) {
    std::lock_guard lock(cpuMu_);
    // Reading before any wait means a failed read costs no 200 ms.
    auto now = host_.cpuTicks();
    if (!now) return std::nullopt;
    if (!previous_) {
      // An interrupted wait or a failed second read leaves previous_ unset, so the next call
      // starts a fresh baseline.
      if (!clock_.sleepFor(kCPUBaseline, stop)) return std::nullopt;
      auto later = host_.cpuTicks();
      if (!later) return std::nullopt;
      previous_ = *later;
      return cpuPercent(*now, *later);
    }
    // Each later figure covers the whole interval since the previous call.
    double pct = cpuPercent(*previous_, *now);
    previous_ = *now;
    return pct;
  }

  std::unique_ptr<HostStats> ownedHost_;
  std::unique_ptr<Clock> ownedClock_;
  HostStats& host_;
  Clock& clock_;
  const std::string probe_;
  std::mutex cpuMu_;
  std::optional<CPUTicks> previous_;
  PublicIPCache publicIP_;
};

}  // namespace

CollectorSettings CollectorSettings::fromEnvironment() {
  CollectorSettings out;
  // Items are split on commas and trimmed, and empty ones are dropped: " a, ,b," gives {"a","b"}.
  if (const char* list = std::getenv("TESSAL_PUBLIC_IP_SERVICES")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trimSpace(rest.substr(0, comma));
      if (!item.empty()) out.publicIPServices.emplace_back(item);
      // When no comma is left, this was the last item.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  if (const char* probe = std::getenv("TESSAL_OUTBOUND_PROBE_IP")) out.outboundProbe = std::string(trimSpace(probe));
  return out;
}

std::unique_ptr<Collector> NewCollector() {
  return std::make_unique<DeviceCollector>(std::make_unique<LinuxHostStats>(), std::make_unique<SystemClock>(),
                                           CollectorSettings::fromEnvironment());
}

std::unique_ptr<Collector> NewCollector(HostStats& host, Clock& clock, CollectorSettings settings, EchoFetcher fetch) {
  return std::make_unique<DeviceCollector>(host, clock, std::move(settings), std::move(fetch));
}

}  // namespace tessal::telemetry
