#pragma once
// The device collector: one Sample of load and addresses per call, for the
// syncer's "telemetry" event.
//
// Settings of the deployment, read from the environment by NewCollector():
//   TESSAL_PUBLIC_IP_SERVICES  comma-separated URLs of public IP echo
//                              services, asked in order (usually three https
//                              URLs); empty (the default): no public_ip
//   TESSAL_OUTBOUND_PROBE_IP   an IPv4 address whose route picks the LAN
//                              address (a UDP socket is connected to it, port
//                              80; nothing is sent); empty (the default): the
//                              LAN address comes from the interfaces alone

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/internal/telemetry/host_stats.h"
#include "agent/internal/telemetry/public_ip.h"
#include "agent/internal/telemetry/sample.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::telemetry {

class Collector {
 public:
  virtual ~Collector() = default;
  // Safe to call from several threads at once.
  [[nodiscard]] virtual Result<Sample> Collect(std::stop_token stop = {}) = 0;
};

struct CollectorSettings {
  std::vector<std::string> publicIPServices;
  std::string outboundProbe;

  static CollectorSettings fromEnvironment();
};

// The collector over this machine, with the settings from the environment.
// It never returns an error: what cannot be read is left out of the sample.
// The first collection takes at least 200 ms (the CPU baseline); one that
// asks the echo services can take 4 s per service.
std::unique_ptr<Collector> NewCollector();
// Same over the given host and clock (both must outlive the collector).
std::unique_ptr<Collector> NewCollector(HostStats& host, Clock& clock, CollectorSettings settings,
                                        EchoFetcher fetch = fetchEcho);

}  // namespace tessal::telemetry
