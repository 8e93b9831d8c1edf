#include "macapp/Sources/TessalHelper/tunnel_manager.h"

#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/process.h"
#include "macapp/Sources/TessalHelper/host_networks.h"
#include "macapp/Sources/TessalHelper/resolve_ipv4.h"
#include "macapp/Sources/TessalHelper/tunnel_config_check.h"
#include "macapp/Sources/TessalHelper/uapi_text.h"

namespace tessal::helper {

namespace {

using namespace std::chrono_literals;

constexpr int kReadyPolls = 100;  // 100 polls 100 ms apart
constexpr auto kReadyPollInterval = 100ms;
constexpr auto kToolTimeout = 30s;  // tunseal, ifconfig and route
constexpr int kMaxInterfaces = 100;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The tool's combined output; a non-zero exit fails with
// "<path> fehlgeschlagen: <output>".
Result<std::string> runTool(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.combineOutput = true;
  options.timeout = kToolTimeout;
  auto run = runProcess(argv, options);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->exitStatus()) return fail(fmt::format("{} fehlgeschlagen: {}", argv[0], run->output));
  return std::move(run->output);
}

// kForeignTunnel with the holder's name and uid: user names are no secret
// on a computer (any user can read them), and the refused user needs to know
// whom to ask.
std::string foreignTunnelRefusal(uid_t holder) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(holder, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return fmt::format("{}: {} (uid {})", kForeignTunnel, found->pw_name, holder);
  }
  return fmt::format("{}: uid {}", kForeignTunnel, holder);
}

}  // namespace

TunnelManager::TunnelManager(TunnelTools tools) : tools_(std::move(tools)) {}

Result<helperkit::TunnelStatus> TunnelManager::start(const helperkit::TunnelConfig& config, uid_t caller) {
  std::lock_guard lock(mu_);
  reapStoppedLocked();
  if (auto owned = ownedByLocked(caller); !owned) return std::unexpected(std::move(owned.error()));
  stopLocked();

  if (!isExecutableFile(tools_.wireguardGo)) return fail("wireguard-go nicht gefunden: " + tools_.wireguardGo);
  auto privateHex = base64ToHex(config.privateKeyBase64);
  auto peerHex = base64ToHex(config.peerPublicKeyBase64);
  if (!privateHex || !peerHex) return fail("ungültige WireGuard-Keys");
  if (auto field = invalidTunnelField(config)) return fail("invalid tunnel configuration: " + *field);
  auto networks = readHostNetworks();
  if (!networks) return fail("cannot read this computer's networks: " + networks.error().message());
  if (auto field = fieldTakingOverHostNetwork(config, *networks, stoppingInterfacesLocked())) {
    return fail("invalid tunnel configuration: " + *field);
  }
  auto endpoint = resolveIPv4(config.endpointHost);
  if (!endpoint) return fail("Endpoint nicht auflösbar: " + config.endpointHost);
  if (routesEndpoint(config.allowedIPs, *endpoint)) return fail("invalid tunnel configuration: allowedIPs");

  auto name = freeInterfaceName();
  if (!name) return fail("wireguard-go ist nicht hochgekommen");
  auto pid = startProcess({tools_.wireguardGo, *name}, {{"WG_PROCESS_FOREGROUND", "1"}});
  if (!pid) return fail("wireguard-go start: " + pid.error().message());
  process_ = *pid;
  processEnded_ = reaper_.watch(*pid);
  owner_ = caller;
  exited_ = false;

  if (!waitForUapiSocket(*name)) {
    stopLocked();
    return fail("wireguard-go ist nicht hochgekommen");
  }
  interface_ = *name;

  // wireguard-go's answer (an errno line) is not examined.
  auto sent = uapiLocked(uapiSetText(*privateHex, *peerHex, *endpoint, config.endpointPort, config.allowedIPs));
  if (!sent) return std::unexpected(std::move(sent.error()));
  configured_ = true;

  auto addressed = runTool({tools_.ifconfig, *name, config.address, "pointopoint", config.gatewayIP, "netmask",
                            "255.255.255.255", "up"});
  if (!addressed) return std::unexpected(std::move(addressed.error()));
  // A route that already exists is fine.
  (void)runTool({tools_.route, "add", "-net", config.allowedIPs, "dev", *name});

  helperkit::TunnelStatus up;
  up.up = true;
  up.interface = *name;
  return up;
}

Result<helperkit::TunnelStatus> TunnelManager::status(uid_t caller) {
  std::lock_guard lock(mu_);
  reapStoppedLocked();
  if (auto owned = ownedByLocked(caller); !owned) return std::unexpected(std::move(owned.error()));
  helperkit::TunnelStatus status;
  if (!interface_ || !runningLocked()) return status;
  status.up = true;
  status.interface = interface_;
  if (!configured_) return status;
  // A tunseal that cannot be launched reads as an empty answer.
  readUapiCounters(uapiLocked(kUapiGetText).value_or(""), status);
  return status;
}

Result<void> TunnelManager::stop(uid_t caller) {
  std::lock_guard lock(mu_);
  reapStoppedLocked();
  if (auto owned = ownedByLocked(caller); !owned) return owned;
  stopLocked();
  return {};
}

bool TunnelManager::processRunning() {
  std::lock_guard lock(mu_);
  return runningLocked();
}

void TunnelManager::stopLocked() {
  if (runningLocked()) {
    ::kill(*process_, SIGTERM);
    stopped_.push_back({*process_, interface_.value_or(""), processEnded_});
  }
  process_.reset();
  exited_ = false;
  interface_.reset();
  configured_ = false;
}

bool TunnelManager::runningLocked() {
  if (!process_ || exited_) return false;
  exited_ = processEnded_->load();
  return !exited_;
}

// A tunnel whose wireguard-go has ended belongs to nobody any more.
Result<void> TunnelManager::ownedByLocked(uid_t caller) {
  if (runningLocked() && owner_ != caller) return fail(foreignTunnelRefusal(owner_));
  return {};
}

// Stopped processes are not waited for here: the reaper waits for them as
// they end; this forgets those it has seen end.
void TunnelManager::reapStoppedLocked() {
  std::erase_if(stopped_, [](const Stopped& stopped) { return stopped.ended->load(); });
}

// The interfaces of wireguard-go processes that were signalled but may not
// have ended yet: their addresses and routes may still be in place.
std::vector<std::string> TunnelManager::stoppingInterfacesLocked() const {
  std::vector<std::string> names;
  for (const Stopped& stopped : stopped_) {
    if (!stopped.interface.empty()) names.push_back(stopped.interface);
  }
  return names;
}

Result<std::string> TunnelManager::uapiLocked(std::string_view request) {
  ProcessOptions options;
  options.input = std::string(request);
  options.timeout = kToolTimeout;
  auto run = runProcess({tools_.tunseal, "uapi", socketPathFor(*interface_)}, options);
  if (!run) return std::unexpected(std::move(run.error()));
  return std::move(run->output);
}

std::string TunnelManager::socketPathFor(const std::string& interface) const {
  return tools_.uapiDir + "/" + interface + ".sock";
}

// The first "tessal<N>" that is neither an interface of this network
// namespace nor the name of a UAPI socket (another namespace's tunnel may
// hold that name, and the socket folder is shared).
std::optional<std::string> TunnelManager::freeInterfaceName() const {
  for (int n = 0; n < kMaxInterfaces; ++n) {
    std::string name = fmt::format("tessal{}", n);
    struct stat st {};
    if (::if_nametoindex(name.c_str()) == 0 && ::lstat(socketPathFor(name).c_str(), &st) != 0) return name;
  }
  return std::nullopt;
}

// Ready means: wireguard-go still runs and its UAPI socket exists as a
// socket owned by us. Gives up early when wireguard-go has exited.
bool TunnelManager::waitForUapiSocket(const std::string& interface) {
  const std::string path = socketPathFor(interface);
  for (int poll = 0; poll < kReadyPolls; ++poll) {
    if (!runningLocked()) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) return true;
    std::this_thread::sleep_for(kReadyPollInterval);
  }
  return false;
}

}  // namespace tessal::helper
