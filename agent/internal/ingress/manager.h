#pragma once
// The ingress manager: publishes the stored domains through one Caddy 2
// reverse-proxy container ("tessal-caddy") beside the app containers. It
// renders the Caddyfile, writes it to the proxy's configuration folder,
// keeps the container created and running, copies the file in when the
// engine cannot see the agent's folders, and reloads Caddy only when the
// rendered text changed. After every render it records each domain's status,
// syncs the local-port forwarders and reads the certificates back.
//
// Bootstrap, Apply and Reload may overlap (bootstrap task, ingress loop, local
// API, syncer). One lock holds every check, creation and removal of the
// container and every reload, with the removal of earlier leaves and the
// restart that may follow it, so no reload meets a proxy that another caller
// is stopping or replacing; rendering, writing and copying the file take
// none. The proxy container carries the agent's store mark: one with another
// agent's mark is never removed or used.

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/internal/config/config.h"
#include "agent/internal/ingress/caddyfile.h"
#include "agent/internal/ingress/forwarder.h"
#include "agent/internal/ingress/local_authority.h"
#include "agent/internal/ingress/proxy_names.h"
#include "agent/internal/ingress/proxy_refusal.h"
#include "agent/internal/ipc/reconciler_target.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/reconciler/ingress_applier.h"
#include "agent/internal/runtime/container/driver.h"
#include "agent/internal/store/store.h"
#include "agent/internal/sync/peers.h"
#include "common/error.h"

namespace tessal::ingress {

// Resolvers of a proxy inside a virtual machine, which has no host resolver
// of its own to fall back on.
inline constexpr std::array<std::string_view, 2> kProxyDNS = {"1.1.1.1", "9.9.9.9"};

class Manager final : public reconciler::IngressApplier, public sync::IngressManager, public ipc::IngressManager {
 public:
  // `docker` and `store` must outlive the manager.
  Manager(container::Driver& docker, store::Store& store, config::IngressConfig cfg, config::PathsConfig paths,
          logging::Logger log);
  ~Manager() override;

  // The host's address on the engine's network; set once before the first
  // Apply. Empty: local ports are reached as "host.docker.internal" and no
  // forwarder runs.
  void SetHostGateway(std::string address) { hostGateway_ = std::move(address); }

  // Network, folders, first Caddyfile and the running container. Neither
  // reloads nor records status: the first Apply after it always reloads.
  [[nodiscard]] Status Bootstrap(std::stop_token stop);

  // Renders; syncs the forwarders; when the text changed writes, checks the
  // container, copies and reloads; then records every domain's status and
  // scans the certificates. A failure before the reload keeps the last hash,
  // so the next Apply tries again.
  [[nodiscard]] Status Apply(std::stop_token stop) override;

  // Pushes the file last written and reloads, without rendering.
  [[nodiscard]] Status Reload(std::stop_token stop) override;

  // Records each stored domain's certificate expiry and issuer.
  [[nodiscard]] Status ScanCerts(std::stop_token stop);

  int httpPort() const { return cfg_.HTTPPort == 0 ? 80 : cfg_.HTTPPort; }
  int httpsPort() const { return cfg_.HTTPSPort == 0 ? 443 : cfg_.HTTPSPort; }
  std::string caddyfilePath() const;
  // The local authority's files (local_authority.h), and the folder of its
  // root's key, apart.
  std::filesystem::path authorityDir() const;
  std::filesystem::path rootKeyDir() const;
  // Where the proxy's ports are published: the configured address (the
  // desktop app names the host gateway, since its forwarders hold the same
  // ports on the tunnel's address and the engine reserves each publication
  // with a socket of its own), else every address. The host gateway plays
  // no part in it.
  std::string publishAddress() const { return cfg_.PublishAddress.empty() ? "0.0.0.0" : cfg_.PublishAddress; }

 private:
  [[nodiscard]] Result<Rendered> render();
  [[nodiscard]] Result<LocalAuthority> localAuthority() const;
  [[nodiscard]] Status ensureDirs();
  [[nodiscard]] Status writeCaddyfile(const std::string& text);
  [[nodiscard]] Status copyCaddyfileToContainer(std::stop_token stop);
  [[nodiscard]] Status reloadCaddy(std::stop_token stop);
  // The reload, after which the leaves of an earlier local authority go and
  // the proxy restarts with none in memory, all under proxyMu_. A failure to
  // read or remove them is logged; the reload's own and the restart's are
  // returned (authority_leaves.cpp).
  [[nodiscard]] Status reloadWithCurrentLeaves(std::stop_token stop);
  [[nodiscard]] Result<bool> holdsLeavesOfEarlierAuthority(std::stop_token stop);
  void recordStatus(const RenderSummary& summary);

  // The proxy container (proxy_container.cpp).
  [[nodiscard]] Status ensureCaddyContainer(std::stop_token stop);
  [[nodiscard]] Status createCaddyContainer(std::stop_token stop);
  [[nodiscard]] Status startCaddy(std::stop_token stop);
  // Stops and starts the proxy container, then waits until Caddy serves
  // again or says why not. Under proxyMu_, held by the caller.
  [[nodiscard]] Status restartCaddy(std::stop_token stop);
  [[nodiscard]] Status removeCaddyContainer(std::stop_token stop);
  void recoverStalePortBindings(std::stop_token stop);
  [[nodiscard]] Status refuseForeign(const nlohmann::ordered_json& inspection) const;
  // How the proxy's current start went (proxy_refusal.h); a log the engine
  // gave no start time to read by is told once.
  [[nodiscard]] Result<std::optional<ProxyStart>> readStart(std::stop_token stop);
  // Caddy's first error line when the proxy stopped by a failure, logged.
  std::optional<std::string> noteProxyRefusal(std::stop_token stop);
  [[nodiscard]] Status awaitProxyStart(std::stop_token stop);

  // The containerized proxy's data volume (proxy_volume.cpp). Another
  // store's is an error.
  enum class VolumeState { missing, ours, earlier };
  [[nodiscard]] Result<VolumeState> proxyVolumeState(const nlohmann::ordered_json& volume) const;
  [[nodiscard]] Result<VolumeState> inspectProxyVolume(std::stop_token stop);
  [[nodiscard]] Status createProxyVolume(std::stop_token stop);
  [[nodiscard]] Status removeProxyVolume(std::stop_token stop);

  // Forwarders and certificates (forwarders.cpp, certs.cpp).
  void syncLocalPortForwarders(const std::vector<int64_t>& ports);
  [[nodiscard]] Status chmodCertsForAgentRead(std::stop_token stop);
  void scanCertsContainerized(std::stop_token stop, const std::map<std::string, bool>& wanted);
  void recordCert(const std::string& domain, std::string_view pem);

  container::Driver& docker_;
  store::Store& store_;
  config::IngressConfig cfg_;
  config::PathsConfig paths_;
  logging::Logger log_;

  std::mutex mu_;  // guards lastHash_
  std::string lastHash_;
  std::mutex proxyMu_;  // the container's checks, creation, removal, reloads and restarts
  std::once_flag logUnreadTold_;
  std::string hostGateway_;
  std::mutex localProxyMu_;
  std::map<int64_t, std::unique_ptr<Forwarder>> localProxies_;
  RelayBound relayBound_;  // one for all forwarders: it bounds the agent's threads
};

}  // namespace tessal::ingress
