// Entry of the device agent: reads the command line, builds the components
// in their fixed order and runs until SIGINT or SIGTERM.
//
// "fatal" below means: log at error and end the process at once with status
// 1; nothing is closed (the store and the audit log are closed only on the
// normal ends).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/cmd/tessal-agent/options.h"
#include "agent/cmd/tessal-agent/verify_release.h"
#include "agent/cmd/tessal-agent/version.h"
#include "agent/internal/api/client.h"
#include "agent/internal/audit/writer.h"
#include "agent/internal/bootstrap/bootstrap.h"
#include "agent/internal/compat/identity.h"
#include "agent/internal/config/config.h"
#include "agent/internal/credstore/file_credential_store.h"
#include "agent/internal/enckey/store_meta.h"
#include "agent/internal/files/handler.h"
#include "agent/internal/ingress/manager.h"
#include "agent/internal/ipc/server.h"
#include "agent/internal/linkstate/link_state.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/logs/handler.h"
#include "agent/internal/reconciler/compose_runtime_driver.h"
#include "agent/internal/reconciler/reconciler.h"
#include "agent/internal/reconciler/store_secret_provider.h"
#include "agent/internal/runtime/compose/driver.h"
#include "agent/internal/runtime/container/driver.h"
#include "agent/internal/runtime/system/service_info.h"
#include "agent/internal/runtime/container/store_mark.h"
#include "agent/internal/signedmut/user_keys_dir.h"
#include "agent/internal/store/store.h"
#include "agent/internal/sync/syncer.h"
#include "agent/internal/telemetry/collector.h"
#include "common/bounded_tasks.h"
#include "common/clock.h"
#include "common/httpclient.h"
#include "common/make_dirs.h"
#include "common/signals.h"

namespace tessal::agent {
namespace {

[[noreturn]] void fatal(const logging::Logger& log, std::string_view msg, logging::Attrs attrs) {
  log.error(msg, attrs);
  std::_Exit(1);
}

// The build's version text without a leading "v".
std::string agentVersion() {
  std::string_view v = buildVersion();
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

// The credential store holding the store's sealing key.
Result<std::unique_ptr<store::Store>> openStore(const std::string& path, Clock& clock,
                                                std::unique_ptr<credstore::FileCredentialStore>& credentials) {
  auto dir = credstore::FileCredentialStore::defaultDir();
  if (!dir) return fail(dir.error());
  credentials = std::make_unique<credstore::FileCredentialStore>(*dir);
  return store::Store::Open(path, *credentials, clock);
}

// The data root whose free space the registration reports.
constexpr const char* kDataRoot = "/var/lib/tessal";

// "label (fingerprint)" of each key, in load order.
std::string describeKeys(const std::vector<signedmut::UserKey>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ", ";
    out += key.Label + " (" + key.Fingerprint() + ")";
  }
  return out;
}

// The cloud link: the websocket client and the syncer with what they hold.
struct CloudLink {
  std::unique_ptr<api::Client> client;
  std::unique_ptr<sync::ClientLink<api::Client>> link;
  std::unique_ptr<telemetry::Collector> collector;
  std::unique_ptr<sync::ReconcilerTarget<reconciler::Reconciler>> target;
  std::unique_ptr<sync::Syncer> syncer;
  std::unique_ptr<files::Handler> files;
  std::unique_ptr<sync::ComposeStatusOf<compose::Driver>> composeStatus;
  std::unique_ptr<logs::Handler> logRequests;
};

// How long the shutdown waits for the running tasks, all together, before it
// closes the store under any that are still running and ends the process.
constexpr auto kShutdownBound = std::chrono::seconds(5);

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

int run(int argc, char** argv) {
  // The release check is a command of its own: no logger, no state.
  if (argc > 1 && std::string_view(argv[1]) == "verify-release") return runVerifyRelease(argc - 1, argv + 1);

  ParsedOptions parsed = parseOptions(argv[0], std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.exitStatus >= 0) return parsed.exitStatus;
  const Options& opts = parsed.options;

  const std::string version = agentVersion();

  const logging::Logger log = logging::New(opts.logLevel);

  // Configuration; the command line's WireGuard address wins over the file's.
  auto loaded = config::Load(opts.config);
  if (!loaded) fatal(log, "load config", {{"err", loaded.error()}, {"path", opts.config}});
  config::Config& cfg = *loaded;
  if (!opts.wireguardIP.empty()) cfg.telemetry.WireguardIP = opts.wireguardIP;

  log.info("agent starting", {{"config", opts.config.empty() ? config::DefaultPath() : opts.config},
                              {"state_db", cfg.paths.StateDB},
                              {"server", httpclient::redactUserinfo(cfg.server.URL)},
                              {"device_id", cfg.server.DeviceID}});

  // The folder of the database.
  const std::string stateDir = std::filesystem::path(cfg.paths.StateDB).parent_path().string();
  if (!stateDir.empty()) {
    if (auto made = makeDirs(stateDir, 0755); !made) fatal(log, "mkdir state dir", {{"err", made.error()}});
  }

  // The signal context, before any other thread exists so every thread
  // inherits the blocked signals. A signal before this point ends the
  // process the default way.
  SignalStop signals;

  // The store, with its schema migrated.
  SystemClock clock;
  std::unique_ptr<credstore::FileCredentialStore> credentials;
  auto opened = openStore(cfg.paths.StateDB, clock, credentials);
  if (!opened) fatal(log, "open store", {{"err", opened.error()}});
  store::Store& db = **opened;
  std::string schemaVersion;
  if (auto v = db.GetMeta("schema_version")) {
    schemaVersion = *v;
  } else if (!is(v.error(), store::ErrNotFound)) {
    fatal(log, "read schema_version", {{"err", v.error()}});
  }
  log.info("store ready", {{"schema_version", schemaVersion}});

  auto auditOpened = audit::Writer::New(&db, cfg.paths.AuditLog, clock);
  if (!auditOpened) fatal(log, "open audit log", {{"err", auditOpened.error()}, {"path", cfg.paths.AuditLog}});
  audit::Writer& auditLog = **auditOpened;
  log.info("audit log ready", {{"path", cfg.paths.AuditLog}});

  // A failed audit write never stops the agent.
  (void)auditLog.Append({.Op = "agent.start",
                         .Actor = "agent",
                         .Params = {{"version", version}},
                         .ParamsSummary = "version=" + version});

  // Device bootstrap: the token of the cloud link.
  enckey::StoreMeta meta(db);
  bootstrap::Outcome boot = bootstrap::Run(signals.token(), log.component("bootstrap"), meta, cfg, version, clock);
  if (boot.error && !is(*boot.error, bootstrap::ErrSkipped)) log.warn("bootstrap incomplete", {{"err", *boot.error}});
  const std::string linkToken = boot.token ? boot.token->Effective() : "";

  // Container driver; an unreachable engine is retried by every pass.
  // Its containers carry the store's mark, so that agents of other users on
  // the same engine leave them alone and it leaves theirs. The driver names
  // its own component ("docker").
  auto mark = container::StoreMarkOf(cfg.paths.StateDB);
  if (!mark) fatal(log, "store mark", {{"err", mark.error()}});
  auto docker = container::Driver::New(opts.dockerSocket, log, *mark);
  if (auto ping = docker->Ping(signals.token()); !ping) {
    log.warn("docker not reachable; reconciler will retry on tick",
             {{"err", ping.error()}, {"socket", opts.dockerSocket}});
  } else {
    log.info("docker engine reachable", {{"socket", opts.dockerSocket}});
  }

  auto rec = reconciler::Reconciler::New(db, *docker, log.component("reconciler"), opts.reconcileInterval, clock);
  rec->SetSocketPath(cfg.paths.Socket);
  rec->SetHostGateway(opts.hostGateway);

  // Compose root and driver. The docker tool of the configuration runs
  // every compose project; a root that cannot be made shows up as each
  // instance's error.
  if (auto made = makeDirs(cfg.paths.ComposeRoot, 0750); !made) {
    log.warn("mkdir compose root", {{"err", made.error()}, {"path", cfg.paths.ComposeRoot}});
  }
  const compose::DockerCLI dockerCLI{.Bin = cfg.docker.Bin, .Host = cfg.docker.Host, .ConfigDir = cfg.docker.ConfigDir};
  reconciler::StoreSecretProvider templateSecrets(db);
  compose::Driver composeDriver(cfg.paths.ComposeRoot, &templateSecrets, dockerCLI, log.component("compose"), *mark);
  reconciler::ComposeRuntimeDriver composeSeam(composeDriver);
  rec->SetCompose(&composeSeam);

  // Every task from here on is waited for at shutdown, with one bound.
  BoundedTasks tasks;

  // Ingress manager, built also when ingress is disabled (the local API and
  // signed domain changes still call it, and it then does nothing).
  ingress::Manager ingressManager(*docker, db, cfg.ingress, cfg.paths, log.component("ingress"));
  ingressManager.SetHostGateway(opts.hostGateway);
  if (!cfg.ingress.Disabled) {
    rec->SetIngress(&ingressManager);
    tasks.start("ingress bootstrap", [&ingressManager, &log, stop = signals.token()] {
      if (auto st = ingressManager.Bootstrap(stop); !st) {
        log.warn("ingress bootstrap failed; will retry on reconcile", {{"err", st.error()}});
      }
    });
  }

  // --once: a single pass with synchronous applies, then exit.
  if (opts.once) {
    if (auto st = rec->RunOnce(signals.token()); !st) fatal(log, "reconcile once", {{"err", st.error()}});
    log.info("reconcile once complete");
    // The bootstrap may still be at work beside the pass; it must not use
    // the store after it is closed.
    if (!tasks.waitUntil(std::chrono::steady_clock::now() + kShutdownBound).empty()) std::_Exit(0);
    (void)auditLog.Close();
    (void)db.Close();
    signals.release();
    return 0;
  }

  // The cloud link's state, which the local API tells the app: "disabled"
  // until the link runs.
  linkstate::LinkState cloudLinkState(clock);

  // Local API; it shuts itself down when the signal comes.
  ipc::ReconcilerAdapter<reconciler::Reconciler> recTarget(*rec);
  ipc::Server localAPI(cfg.paths.Socket, db, &recTarget, log.component("ipc"), clock);
  localAPI.SetIngress(&ingressManager);
  localAPI.SetAudit(&auditLog);
  localAPI.SetVersion(version);
  localAPI.SetCloudLink(&cloudLinkState);
  localAPI.SetUserKeysDir(cfg.paths.UserKeysDir);
  // The log commands address the compose driver's Docker host when one is
  // configured, else whatever the agent's environment selects.
  const logs::Fetcher logFetcher(compose::DockerCLI{.Host = cfg.docker.Host});
  localAPI.SetLogs(logFetcher);
  if (auto listening = localAPI.Listen(signals.token()); !listening) {
    fatal(log, "ipc listen", {{"err", listening.error()}});
  }

  // Compose images are pulled through the container driver, with progress.
  composeDriver.SetImagePuller([&docker](std::stop_token stop, std::string_view instanceId, std::string_view image) {
    return docker->PullImageFor(stop, instanceId, image);
  });

  // The cloud link, when there is a server and a token.
  CloudLink cloud;
  if (!cfg.server.URL.empty() && !linkToken.empty()) {
    cloud.client = std::make_unique<api::Client>(cfg.server.URL, linkToken, log.component("ws"), clock,
                                                 api::ClientOptions{.state = &cloudLinkState});
    cloud.link = std::make_unique<sync::ClientLink<api::Client>>(*cloud.client);
    cloud.collector = telemetry::NewCollector();
    cloud.target = std::make_unique<sync::ReconcilerTarget<reconciler::Reconciler>>(*rec);
    cloud.syncer = std::make_unique<sync::Syncer>(*cloud.link, db, *cloud.target, log.component("sync"), &auditLog,
                                                  cfg.server.DeviceID, version, clock,
                                                  sync::Facts{.telemetry = cloud.collector.get(),
                                                              .compat = [] { return compat::toJSON(compat::Detect(kDataRoot)); },
                                                              .arch = compat::HostArch()});
    cloud.composeStatus = std::make_unique<sync::ComposeStatusOf<compose::Driver>>(composeDriver);
    cloud.syncer->SetCompose(cloud.composeStatus.get());
    cloud.syncer->SetWireguardIPOverride(cfg.telemetry.WireguardIP);
    cloud.syncer->SetHostServices([] { return system::ListCustomServices({}); });
    rec->SetChangeNotifier([syncer = cloud.syncer.get()] { syncer->PushNow(); });
    rec->SetProgress(cloud.syncer.get());
    docker->SetProgress(cloud.syncer.get());
    composeDriver.SetProgress(cloud.syncer.get());
    signedmut::LoadedUserKeys keys = signedmut::LoadUserKeys(cfg.paths.UserKeysDir);
    for (const Error& problem : keys.problems) log.warn("user key skipped", {{"err", problem}});
    if (!keys.keys.empty()) log.info("signed mutations enabled", {{"keys", describeKeys(keys.keys)}});
    cloud.syncer->SetSignedMutations(signedmut::NewVerifier(std::move(keys.keys)), &ingressManager);
    localAPI.SetOnUserKeysChanged([syncer = cloud.syncer.get(), dir = cfg.paths.UserKeysDir] {
      sync::ReloadedKeys reloaded = syncer->ReloadUserKeys(dir);
      return ipc::UserKeysReload{reloaded.count, std::move(reloaded.problems)};
    });
    localAPI.SetOnSystemSettingChanged([syncer = cloud.syncer.get()](const std::string&) { syncer->Reregister(); });
    cloud.files = std::make_unique<files::Handler>(
        [client = cloud.client.get()](std::string_view event, nlohmann::ordered_json arg) {
          std::vector<nlohmann::ordered_json> args;
          args.push_back(std::move(arg));
          return client->Emit(event, std::move(args));
        },
        db, log.component("files"));
    cloud.files->Register(*cloud.client);
    // The syncer's handlers are in place before the first handshake.
    cloud.syncer->RegisterHandlers(signals.token());
    cloud.logRequests = std::make_unique<logs::Handler>(
        logFetcher,
        [link = cloud.link.get()](std::string_view event, nlohmann::ordered_json arg) {
          return link->Emit(event, std::move(arg));
        },
        log.component("logs"), signals.token());
    cloud.logRequests->Register(*cloud.client);
    tasks.start("syncer", [syncer = cloud.syncer.get(), stop = signals.token()] { syncer->Run(stop); });
    tasks.start("cloud link", [client = cloud.client.get(), stop = signals.token()] { client->Run(stop); });
  } else {
    log.info("backend channel disabled (no server.url or auth token)");
  }

  tasks.start("reconciler", [&rec, stop = signals.token()] { rec->Run(stop); });

  signals.wait();

  log.info("agent shutting down");
  // Every task ends on the same signal, the local API too (its shutdown lets
  // requests in progress finish); they are waited for so that nothing uses
  // the store after it is closed, but never longer than the bound: a task
  // that has not ended by then is named, and the process ends under it.
  tasks.start("local API", [&localAPI] { (void)localAPI.Shutdown(); });
  const std::vector<std::string> running = tasks.waitUntil(std::chrono::steady_clock::now() + kShutdownBound);
  if (!running.empty()) log.warn("shutdown bound reached; still running", {{"tasks", joined(running)}});
  (void)auditLog.Close();
  (void)db.Close();
  signals.release();
  // What the still-running tasks use must not be freed under them.
  if (!running.empty()) std::_Exit(0);
  return 0;
}

}  // namespace
}  // namespace tessal::agent

int main(int argc, char** argv) { return tessal::agent::run(argc, argv); }
