/*
 * Renders the Caddyfile from the store's domains, bindings and instance services plus the local
 * authority's id, writes it in place, and keeps the proxy serving it. Apply reloads only when the
 * text's SHA-256 differs from lastHash_, which Bootstrap never sets, so the first Apply after it
 * always reloads. Reload skips the render and pushes the file already on disk. A containerized
 * proxy has no bind of the configuration folder, so the file travels into it as a tar archive with
 * the authority's files, minus the root key.
 */
#include "agent/internal/ingress/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "agent/internal/ingress/local_authority.h"
#include "agent/internal/ingress/proxy_exec.h"
#include "agent/internal/ingress/tar_file.h"
#include "agent/internal/ingress/text_rules.h"
#include "agent/internal/runtime/container/engine_answer.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/sha256_hex.h"
#include "common/write_all.h"

namespace tessal::ingress {

namespace {
// Uses the same config path and adapter as the run command in createCaddyContainer, so a reload
// reads the file the proxy started from.
const std::vector<std::string> kReloadCmd = {"caddy", "reload", "--config", "/etc/caddy/Caddyfile", "--adapter",
                                             "caddyfile"};
}  // namespace

Manager::Manager(container::Driver& docker, store::Store& store, config::IngressConfig cfg, config::PathsConfig paths,
                 logging::Logger log)
    : docker_(docker), store_(store), cfg_(std::move(cfg)), paths_(std::move(paths)), log_(std::move(log)) {}

Manager::~Manager() = default;

std::string Manager::caddyfilePath() const { return (std::filesystem::path(paths_.CaddyConfig) / "Caddyfile").string(); }

// Beside the Caddyfile, so a proxy that mounts the folder sees it as
// kProxyAuthorityDir.
std::filesystem::path Manager::authorityDir() const { return std::filesystem::path(paths_.CaddyConfig) / "authority"; }

// Beside the configuration folder, not in it: a proxy that mounts that
// folder never sees the root's key.
std::filesystem::path Manager::rootKeyDir() const {
  std::filesystem::path config = std::filesystem::path(paths_.CaddyConfig).lexically_normal();
  // A trailing separator is dropped here: "/srv/caddy/config/" has no filename, so its parent
  // would be the folder itself; after this step the parent is "/srv/caddy" and the result
  // "/srv/caddy/authority-root".
  if (!config.has_filename()) config = config.parent_path();
  return config.parent_path() / "authority-root";
}

// Called afresh by render and copyCaddyfileToContainer, so the id the Caddyfile names and the
// files copied beside it are read from the same folders.
Result<LocalAuthority> Manager::localAuthority() const { return ensureLocalAuthority(authorityDir(), rootKeyDir()); }

Status Manager::Bootstrap(std::stop_token stop) {
  if (cfg_.Disabled) {
    log_.info("ingress disabled by config; skipping bootstrap");
    return {};
  }
  if (auto st = ensureDirs(); !st) return st;
  auto rendered = render();
  if (!rendered) return fail(wrap("render initial caddyfile", rendered.error()));
  // Written before the container is ensured, so a proxy created now binds this text or is seeded
  // with it.
  if (auto st = writeCaddyfile(rendered->text); !st) return st;
  if (auto st = ensureCaddyContainer(stop); !st) return fail(wrap("ensure caddy container", st.error()));
  log_.info("ingress bootstrap complete", {{"network", cfg_.Network}, {"image", cfg_.Image}});
  return {};
}

Status Manager::Apply(std::stop_token stop) {
  if (cfg_.Disabled) return {};
  auto rendered = render();
  if (!rendered) return fail(wrap("render caddyfile", rendered.error()));
  // Runs before the hash check, so the forwarders follow the render's ports even when the text is
  // unchanged.
  syncLocalPortForwarders(rendered->summary.localPorts);

  const std::string hash = sha256Hex(rendered->text);
  bool changed = false;
  {
    // mu_ covers only this read and the later store, not the write, copy and reload between them.
    std::lock_guard lock(mu_);
    changed = hash != lastHash_;
  }
  if (changed) {
    if (auto st = writeCaddyfile(rendered->text); !st) return st;
    if (auto st = ensureCaddyContainer(stop); !st) return st;
    if (cfg_.Containerized) {
      if (auto st = copyCaddyfileToContainer(stop); !st) return fail(wrap("copy caddyfile", st.error()));
    }
    if (auto st = reloadWithCurrentLeaves(stop); !st) return fail(wrap("reload caddy", st.error()));
    {
      // Stored only once the reload succeeded, so a failed reload also leaves the old hash and the
      // next Apply writes and reloads again.
      std::lock_guard lock(mu_);
      lastHash_ = hash;
    }
    log_.info("caddyfile reloaded", {{"hash", hash.substr(0, 12)},
                                     {"domains", rendered->summary.domains},
                                     {"bound", rendered->summary.bound}});
  }
  recordStatus(rendered->summary);
  // The certificate steps run on every Apply, changed or not; their failures are only logged and
  // never fail Apply.
  if (auto st = chmodCertsForAgentRead(stop); !st) log_.debug("chmod certs", {{"err", st.error()}});
  if (auto st = ScanCerts(stop); !st) log_.debug("scan certs", {{"err", st.error()}});
  return {};
}

Status Manager::Reload(std::stop_token stop) {
  if (cfg_.Disabled) return {};
  // lastHash_ is left as is, so the next Apply still compares against the last text it reloaded.
  if (auto st = ensureCaddyContainer(stop); !st) return st;
  if (cfg_.Containerized) {
    if (auto st = copyCaddyfileToContainer(stop); !st) return fail(wrap("copy caddyfile", st.error()));
  }
  return reloadWithCurrentLeaves(stop);
}

Result<Rendered> Manager::render() {
  RenderInput in;
  auto domains = store_.ListDomains();
  if (!domains) return fail(domains.error());
  auto bindings = store_.ListBindings();
  if (!bindings) return fail(bindings.error());
  auto services = store_.ListInstanceServices();
  if (!services) return fail(services.error());
  in.domains = std::move(*domains);
  in.bindings = std::move(*bindings);
  in.services = std::move(*services);
  in.httpPort = httpPort();
  in.httpsPort = httpsPort();
  in.hostGateway = hostGateway_;
  auto authority = localAuthority();
  if (!authority) return fail(wrap("local authority", authority.error()));
  in.authorityId = authority->id;
  return renderCaddyfile(in, log_);
}

void Manager::recordStatus(const RenderSummary& summary) {
  for (const auto& [domain, status] : summary.status) {
    auto err = summary.lastError.find(domain);
    // A domain with no entry in lastError is recorded with an empty error.
    const std::string lastError = err == summary.lastError.end() ? "" : err->second;
    // A failed store write for one domain is logged, and the loop goes on with the rest.
    if (auto st = store_.SetDomainObserved(domain, status, lastError); !st) {
      log_.warn("set domain observed", {{"domain", domain}, {"err", st.error()}});
    }
  }
}

Status Manager::ensureDirs() {
  for (const std::string& dir : {paths_.CaddyData, paths_.CaddyConfig}) {
    if (auto st = makeDirs(dir, 0755); !st) return st;
  }
  return {};
}

Status Manager::writeCaddyfile(const std::string& text) {
  const std::string path = caddyfilePath();
  // The Caddyfile's parent is CaddyConfig itself; it is made again here so a write still works if
  // the folder was removed after ensureDirs.
  if (auto st = makeDirs(std::filesystem::path(path).parent_path().string(), 0755); !st) {
    return fail(wrap("mkdir caddy config dir", st.error()));
  }
  // In place: the proxy may hold the folder (or the file) bind-mounted.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(osError("open", path, errno));
  // On a failed write the descriptor is closed and the write's error is returned; the close's own
  // result is dropped.
  if (auto written = writeAll(fd, text, path); !written) {
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return fail(osError("close", path, errno));
  return {};
}

Status Manager::copyCaddyfileToContainer(std::stop_token stop) {
  auto staged = readFile(caddyfilePath());
  if (!staged) return fail(wrap("read staged caddyfile", staged.error()));
  // The authority the file names goes with it.
  auto authority = localAuthority();
  if (!authority) return fail(wrap("local authority", authority.error()));
  // The archive is unpacked at /etc/caddy, so "Caddyfile" lands at /etc/caddy/Caddyfile; the
  // "authority/" entry makes that folder with mode 0700 before its files arrive.
  std::vector<TarEntry> entries = {{"Caddyfile", *staged}, {"authority/", "", 0700}};
  for (const AuthorityFile& file : authority->files) {
    // The root's key stays on the host: the Caddyfile names the
    // intermediate's in its place.
    if (file.name == "root.key") continue;
    entries.push_back({"authority/" + file.name, file.content, file.secret ? 0600 : 0644});
  }
  auto archive = tarFiles(entries);
  if (!archive) return fail(archive.error());
  unixhttp::Request put;
  put.method = "PUT";
  put.target = fmt::format("/containers/{}/archive?path=/etc/caddy", kProxyName);
  put.headers = {{"Content-Type", "application/x-tar"}};
  put.body = std::move(*archive);
  auto answer = docker_.HTTP().send(put, std::move(stop));
  if (!answer) return fail(wrap("put archive", answer.error()));
  // Only 200 counts as success; any other status carries the engine's body in the error.
  if (answer->status != 200) {
    return fail(container::engineAnswer(fmt::format("put archive {}: {}", answer->status, answer->body)));
  }
  return {};
}

Status Manager::reloadCaddy(std::stop_token stop) {
  auto ran = runInContainer(docker_.HTTP(), kProxyName, kReloadCmd, true, std::move(stop));
  if (!ran) return fail(ran.error());
  // A nonzero exit fails with the exit code and Caddy's output passed through sanitize.
  if (ran->exitCode != 0) {
    return fail(fmt::format("caddy reload exit={} output={}", ran->exitCode, sanitize(ran->output)));
  }
  return {};
}

}  // namespace tessal::ingress
