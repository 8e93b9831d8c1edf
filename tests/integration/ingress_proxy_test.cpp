// The ingress manager against the real engine and a real Caddy: the proxy
// image is made from the tested caddy (.deps/caddy) by docker import, an app container
// answers on the proxy's network, and requests go through the proxy by
// domain (".localhost", under the local authority the agent made) to its
// address on that network. The proxy publishes 8080/8443 on the host like
// the desktop setup does (a test of its own ports says so); only one test
// at a time uses the engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/ingress/manager.h"
#include "agent/internal/ingress/proxy_refusal.h"
#include "agent/internal/runtime/container/test_support.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"
#include "common/test_http_server.h"
#include "common/trim_space.h"
#include "tests/integration/docker_names.h"
#include "tests/integration/source_dir.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_tcp.h"
#include "tests/support/program_runner.h"

namespace tessal::ingress {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kSocket = tessal::testing::kDockerSocket;
constexpr std::string_view kDropped = "dropped the proxy's certificates of an earlier local authority";
using tessal::testing::runId;

class IngressProxyTest : public ::testing::Test {
 protected:
  // The images, the network and the app container serve every test.
  static void SetUpTestSuite() {
    if (!fs::exists(kSocket)) return;
    ::setenv("TESSAL_MIN_FREE_DISK_BYTES", "1", 1);
    tt::TempDir scratch;
    for (const auto& [script, tag] : {std::pair{"make-caddy-image", proxyImage()},
                                      std::pair{"make-busybox-image", appImage()}}) {
      auto made = tt::runProgram({tessal::testing::dockerFixture(script).string(), tag}, scratch.path());
      if (made.status != 0) suiteProblem() += made.err;
    }
    run({"network", "create", network()});
    auto app = run({"run", "-d", "--name", appName(), "--network", network(), appImage(), "sh", "-c",
                    "echo hello-" + runId() + " > /index.html; exec httpd -f -p 80 -h /"});
    if (app.status != 0) suiteProblem() += app.err;
  }

  static void TearDownTestSuite() {
    if (!fs::exists(kSocket)) return;
    run({"rm", "-f", "tessal-caddy", appName()});
    run({"network", "rm", network()});
    run({"image", "rm", "-f", appImage(), proxyImage()});
  }

  void SetUp() override {
    if (!fs::exists(kSocket)) GTEST_SKIP() << "no Docker engine at " << kSocket;
    ASSERT_EQ(suiteProblem(), "");
    docker({"rm", "-f", "tessal-caddy"});
    docker({"volume", "rm", "-f", std::string(kProxyVolume)});
    auto opened = store::Store::Open((dir_.path() / "agent.db").string(), credentials_, clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(*opened);
    cfg_.Image = proxyImage();
    cfg_.Network = network_;
    cfg_.HTTPPort = 8080;
    cfg_.HTTPSPort = 8443;
    paths_.CaddyData = (dir_.path() / "caddy/data").string();
    paths_.CaddyConfig = (dir_.path() / "caddy/config").string();
    manager_ = std::make_unique<Manager>(driver_, *store_, cfg_, paths_, log_.logger());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "manager log:\n" << log_.text() << "\nproxy log:\n" << docker({"logs", "tessal-caddy"}).err;
    }
    manager_.reset();
    docker({"rm", "-f", "tessal-caddy"});
    // The volume carries this test's mark: another store's to the next test.
    docker({"volume", "rm", "-f", std::string(kProxyVolume)});
  }

  static std::string& suiteProblem() {
    static std::string problem;
    return problem;
  }
  static std::string network() { return "tessal-edge-" + runId(); }
  static std::string appName() { return "tessal-ingress-app-" + runId(); }
  static std::string appImage() { return "tessal-ingress-app:" + runId(); }
  // The tested caddy under a name of its own, not the upstream image's.
  static std::string proxyImage() { return "tessal-test/debian-caddy:" + runId(); }

  static tt::RunResult run(std::vector<std::string> args) {
    tt::TempDir scratch;
    args.insert(args.begin(), "docker");
    return tt::runProgram(args, scratch.path());
  }

  tt::RunResult docker(std::vector<std::string> args) {
    args.insert(args.begin(), "docker");
    return tt::runProgram(args, dir_.path());
  }

  std::string inspect(const std::string& format, const std::string& name) {
    return std::string(trimSpace(docker({"inspect", "-f", format, name}).out));
  }

  // GET https://<domain>:<port>/ through the proxy at `address` (empty: its
  // address on the network), until the answer holds `want` (the certificate
  // comes a moment after the reload) or 60 s pass; the last answer.
  // With `caFile`, curl trusts that root alone instead of any certificate.
  std::string fetchUntil(const std::string& domain, const std::string& want, std::string address = {},
                         int port = 8443, const std::string& caFile = {}) {
    if (address.empty()) {
      address = inspect("{{(index .NetworkSettings.Networks \"" + network_ + "\").IPAddress}}", "tessal-caddy");
    }
    std::string last;
    for (int i = 0; i < 120; ++i) {
      std::vector<std::string> trust = caFile.empty() ? std::vector<std::string>{"-k"}
                                                      : std::vector<std::string>{"--cacert", caFile};
      std::vector<std::string> argv = {"curl", "-sS", "--max-time", "5", "--resolve",
                                       fmt::format("{}:{}:{}", domain, port, address),
                                       fmt::format("https://{}:{}/", domain, port)};
      argv.insert(argv.begin() + 2, trust.begin(), trust.end());
      auto got = tt::runProgram(argv, dir_.path());
      last = got.out;
      if (last.find(want) != std::string::npos) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return last;
  }

  // The serial number of the leaf the proxy serves for `domain` on its
  // network address.
  std::string serial(const std::string& domain) {
    const std::string address =
        inspect("{{(index .NetworkSettings.Networks \"" + network_ + "\").IPAddress}}", "tessal-caddy");
    auto got = tt::runProgram({"sh", "-c",
                               fmt::format("openssl s_client -connect {}:8443 -servername {} </dev/null 2>/dev/null | "
                                           "openssl x509 -noout -serial",
                                           address, domain)},
                              dir_.path());
    return std::string(trimSpace(got.out));
  }

  // How many lines of the manager's log hold `message`.
  int count(std::string_view message) {
    const std::string text = log_.text(), quoted = fmt::format("\"{}\"", message);
    int n = 0;
    for (size_t at = 0; (at = text.find(quoted, at)) != std::string::npos; ++at) n++;
    return n;
  }
  int reloads() { return count("caddyfile reloaded"); }

  std::string observed(const std::string& domain, std::string* lastError = nullptr) {
    auto domains = store_->ListDomains();
    for (const auto& d : *domains) {
      if (d.Domain != domain) continue;
      if (lastError != nullptr) *lastError = d.LastError;
      return d.ObservedStatus;
    }
    return "";
  }

  // The app container as an instance's service "web", bound to `domain`.
  void bindApp(const std::string& domain) {
    store::Instance inst;
    inst.ID = instance_;
    inst.TemplateID = "t";
    inst.Runtime = "container";
    inst.DesiredState = "installed";
    ASSERT_TRUE(store_->UpsertInstance(inst));
    ASSERT_TRUE(store_->UpsertService({instance_, "web", "docker_dns", appName_ + ":80", ""}));
    ASSERT_TRUE(store_->UpsertDomain(domain, ""));
    ASSERT_TRUE(store_->UpsertBinding({domain, instance_, "web", 0, "root", ""}));
  }

  // The host's address on the engine's default bridge, as scripts/run
  // passes it.
  std::string bridgeGateway() {
    const std::string addr = tt::runProgram({"ip", "-4", "-o", "addr", "show", "dev", "docker0"}, dir_.path()).out;
    const size_t at = addr.find("inet ");
    if (at == std::string::npos) return "";
    return addr.substr(at + 5, addr.find('/', at) - at - 5);
  }

  std::string publishedAddress(int port) {
    return inspect(fmt::format("{{{{(index (index .HostConfig.PortBindings \"{}/tcp\") 0).HostIp}}}}", port),
                   "tessal-caddy");
  }

  const std::string network_ = network();
  const std::string appName_ = appName();
  const std::string instance_ = "app" + runId();
  tt::TempDir dir_;
  SystemClock clock_;
  credstore::FakeCredentialStore credentials_;
  std::unique_ptr<store::Store> store_;
  container::testing::MemoryLog log_;
  container::Driver driver_{kSocket, (dir_.path() / "data").string(), log_.logger(), {}, "mark-" + runId()};
  config::IngressConfig cfg_;
  config::PathsConfig paths_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(IngressProxyTest, DomainReachesTheAppAndReloadsOnlyOnChange) {
  const std::string domain = "app-" + runId() + ".localhost";
  bindApp(domain);

  auto boot = manager_->Bootstrap({});
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_EQ(inspect("{{.State.Running}}", "tessal-caddy"), "true");
  EXPECT_EQ(inspect("{{index .Config.Labels \"tessal.store\"}}", "tessal-caddy"), "mark-" + runId());
  EXPECT_EQ(inspect("{{index .Config.Labels \"tessal.role\"}}", "tessal-caddy"), "ingress");

  auto applied = manager_->Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(reloads(), 1);
  EXPECT_EQ(observed(domain), "bound");
  EXPECT_THAT(fetchUntil(domain, "hello-" + runId()), HasSubstr("hello-" + runId()));

  // The same rows: no reload.
  ASSERT_TRUE(manager_->Apply({}));
  EXPECT_EQ(reloads(), 1);

  // The certificate Caddy issued is read back.
  auto domains = store_->ListDomains();
  ASSERT_TRUE(domains);
  EXPECT_GT(domains->front().CertNotAfter, clock_.now());
  EXPECT_EQ(domains->front().CertIssuer, "Tessal Local Authority - Intermediate");
  // Under the root the agent made, which a client may trust alone.
  const std::string root = (manager_->authorityDir() / "root.crt").string();
  EXPECT_THAT(fetchUntil(domain, "hello-" + runId(), {}, 8443, root), HasSubstr("hello-" + runId()));

  // A second domain whose service target is malformed is left out: the
  // text stays the same, nothing reloads, and the first one keeps working.
  const std::string bad = "bad-" + runId() + ".localhost";
  ASSERT_TRUE(store_->UpsertService({instance_, "evil", "docker_dns", "x:80\n}\n:9 {", ""}));
  ASSERT_TRUE(store_->UpsertDomain(bad, ""));
  ASSERT_TRUE(store_->UpsertBinding({bad, instance_, "evil", 0, "root", ""}));
  applied = manager_->Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(reloads(), 1);
  std::string lastError;
  EXPECT_EQ(observed(bad, &lastError), "error");
  EXPECT_EQ(lastError, "service target is not a valid host:port");
  EXPECT_THAT(fetchUntil(domain, "hello-" + runId()), HasSubstr("hello-" + runId()));

  // A changed binding reloads once.
  ASSERT_TRUE(store_->UpsertBinding({domain, instance_, "web", 0, "path", "/"}));
  ASSERT_TRUE(manager_->Apply({}));
  ASSERT_TRUE(manager_->Apply({}));
  EXPECT_EQ(reloads(), 2);
  EXPECT_THAT(tt::readText(manager_->caddyfilePath()), HasSubstr("\thandle /* {\n"));
  EXPECT_THAT(fetchUntil(domain, "hello-" + runId()), HasSubstr("hello-" + runId()));

  // A file Caddy refuses: the reload fails with Caddy's exit status and
  // output, and the proxy keeps serving.
  tt::writeText(manager_->caddyfilePath(), "this is { not a caddyfile\n");
  auto reloaded = manager_->Reload({});
  ASSERT_FALSE(reloaded);
  EXPECT_THAT(reloaded.error().message(), StartsWith("caddy reload exit=1 output="));
  EXPECT_THAT(fetchUntil(domain, "hello-" + runId()), HasSubstr("hello-" + runId()));
}

// A new authority: the proxy serves no leaf of the old one, so a client
// that trusts only the new root reaches the app, and no leaf of the old
// authority is left in the proxy's data. A file there that holds no
// certificate is no earlier authority's. Both modes.
TEST_F(IngressProxyTest, ANewAuthorityGetsNewLeaves) {
  for (bool containerized : {false, true}) {
    SCOPED_TRACE(containerized ? "containerized" : "folders");
    docker({"rm", "-f", "tessal-caddy"});
    docker({"volume", "rm", "-f", std::string(kProxyVolume)});
    cfg_.Containerized = containerized;
    Manager manager(driver_, *store_, cfg_, paths_, log_.logger());
    const std::string domain = fmt::format("renew{}-{}.localhost", containerized ? "c" : "f", runId());
    bindApp(domain);
    ASSERT_TRUE(manager.Bootstrap({}));
    auto applied = manager.Apply({});
    ASSERT_TRUE(applied) << applied.error().message();
    const std::string root = (manager.authorityDir() / "root.crt").string();
    ASSERT_THAT(fetchUntil(domain, "hello-" + runId(), {}, 8443, root), HasSubstr("hello-" + runId()));
    const std::string before = serial(domain);

    // The root's key is the agent's alone, in either mode.
    EXPECT_NE(docker({"exec", "tessal-caddy", "test", "-e", "/etc/caddy/authority/root.key"}).status, 0);
    EXPECT_NE(docker({"exec", "tessal-caddy", "sh", "-c", "grep -rl 'PRIVATE KEY' /etc/caddy | grep -v intermediate.key"})
                  .status,
              0);

    // What the agent does when the files are gone or due: a new authority.
    const int drops = count(kDropped);
    fs::remove_all(manager.authorityDir());
    fs::remove_all(manager.rootKeyDir());
    applied = manager.Apply({});
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(count(kDropped), drops + 1);
    EXPECT_THAT(fetchUntil(domain, "hello-" + runId(), {}, 8443, root), HasSubstr("hello-" + runId()));
    EXPECT_NE(serial(domain), before);

    // An unchanged authority drops nothing more and the proxy runs on.
    ASSERT_EQ(docker({"exec", "tessal-caddy", "sh", "-c",
                      "mkdir -p /data/caddy/certificates/local/junk && echo junk > "
                      "/data/caddy/certificates/local/junk/junk.crt"})
                  .status,
              0);
    const std::string started = inspect("{{.State.StartedAt}}", "tessal-caddy");
    ASSERT_TRUE(manager.Reload({}));
    EXPECT_EQ(count(kDropped), drops + 1);
    EXPECT_EQ(inspect("{{.State.StartedAt}}", "tessal-caddy"), started);
    EXPECT_THAT(fetchUntil(domain, "hello-" + runId(), {}, 8443, root), HasSubstr("hello-" + runId()));
  }
}

// Leaves of an earlier authority that cannot be removed are told, and the
// reload still goes ahead: a domain bound in the same change is served.
TEST_F(IngressProxyTest, AFailedDropOfOldLeavesKeepsTheReload) {
  const std::string first = "keep-" + runId() + ".localhost", second = "added-" + runId() + ".localhost";
  bindApp(first);
  ASSERT_TRUE(manager_->Bootstrap({}));
  auto applied = manager_->Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_THAT(fetchUntil(first, "hello-" + runId()), HasSubstr("hello-" + runId()));

  ASSERT_EQ(docker({"exec", "tessal-caddy", "rm", "/bin/rm"}).status, 0);
  fs::remove_all(manager_->authorityDir());
  fs::remove_all(manager_->rootKeyDir());
  bindApp(second);
  applied = manager_->Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(log_.has({"drop certificates of an earlier local authority", "exit="}));
  EXPECT_EQ(count(kDropped), 0);
  EXPECT_THAT(fetchUntil(second, "hello-" + runId()), HasSubstr("hello-" + runId()));
}

// Caddy refusing the file it starts with: the agent says what Caddy said,
// in its error and its log, rather than leaving the proxy to restart.
TEST_F(IngressProxyTest, ARefusedConfigurationIsToldInCaddysWords) {
  ASSERT_TRUE(manager_->Bootstrap({}));
  tt::writeText(manager_->caddyfilePath(), "this is { not a caddyfile\n");
  docker({"rm", "-f", "tessal-caddy"});
  auto reloaded = manager_->Reload({});
  ASSERT_FALSE(reloaded);
  EXPECT_THAT(reloaded.error().message(),
              StartsWith("proxy refused its configuration: Error: adapting config using caddyfile: "));
  EXPECT_TRUE(log_.has({"proxy refused its configuration", "Error: adapting config using caddyfile"}));

  // Left restarting, it says so to whoever asks (the app does), and it is
  // made anew with the file staged next.
  const auto refusal = [&] {
    std::optional<std::string> seen;
    for (int i = 0; i < 600 && !seen; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto asked = proxyRefusal(driver_.HTTP(), {});
      if (!asked) return "proxyRefusal: " + asked.error().message();
      seen = *asked;
    }
    return seen.value_or("");
  };
  EXPECT_THAT(refusal(), StartsWith("Error: adapting config using caddyfile: "));
  auto applied = manager_->Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(inspect("{{.State.Running}} {{.State.Restarting}}", "tessal-caddy"), "true false");

  // The same container, which served, refuses the file it finds at its
  // next start (as after a reboot, with a file a failed reload left): only
  // that start's log counts.
  ASSERT_THAT(docker({"logs", "tessal-caddy"}).err, HasSubstr("serving initial configuration"));
  tt::writeText(manager_->caddyfilePath(), "this is { not a caddyfile\n");
  ASSERT_EQ(docker({"restart", "tessal-caddy"}).status, 0);
  EXPECT_THAT(refusal(), StartsWith("Error: adapting config using caddyfile: "));
}

// What clients send once Caddy serves is no refusal, however much of it
// follows the line that shows Caddy serving: here 450 handshakes that ask for
// the certificate challenge's protocol with a server name of the client's
// own, each an error line of Caddy's "tls" logger, and then a stop by a
// failure. Neither the app nor the agent tells a client's text as Caddy's.
TEST_F(IngressProxyTest, WhatClientsSentAfterTheStartIsNoRefusal) {
  const std::string domain = "alpn-" + runId() + ".localhost";
  bindApp(domain);
  ASSERT_TRUE(manager_->Bootstrap({}));
  auto applied = manager_->Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  ASSERT_THAT(fetchUntil(domain, "hello-" + runId()), HasSubstr("hello-" + runId()));
  const std::string address =
      inspect("{{(index .NetworkSettings.Networks \"" + network_ + "\").IPAddress}}", "tessal-caddy");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_TRUE(tls);
  static constexpr unsigned char kChallengeProtocol[] = "\x0a" "acme-tls/1";
  for (int i = 0; i < 450; ++i) {
    UniqueFd fd = tt::connectTcp(address, 8443);
    ASSERT_TRUE(fd) << i;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls.get()), SSL_free);
    const std::string name = fmt::format("client-says-{}.localhost", i);
    SSL_set_fd(ssl.get(), fd.get());
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set_alpn_protos(ssl.get(), kChallengeProtocol, sizeof kChallengeProtocol - 1);
    (void)SSL_connect(ssl.get());
  }
  ERR_clear_error();
  const auto challengesAfterServing = [&] {
    const std::string log = docker({"logs", "tessal-caddy"}).err;
    int n = 0;
    for (size_t at = log.find("serving initial configuration");
         at != std::string::npos && (at = log.find("\"tls-alpn challenge\"", at + 1)) != std::string::npos;) {
      n++;
    }
    return n;
  };
  ASSERT_TRUE(tt::eventually([&] { return challengesAfterServing() >= 450; }, std::chrono::seconds(30),
                             std::chrono::milliseconds(200)));

  ASSERT_EQ(docker({"update", "--restart=no", "tessal-caddy"}).status, 0);
  ASSERT_EQ(docker({"kill", "tessal-caddy"}).status, 0);
  ASSERT_EQ(docker({"wait", "tessal-caddy"}).out, "137\n");
  auto asked = proxyRefusal(driver_.HTTP(), {});
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(*asked, std::nullopt);
  auto reloaded = manager_->Reload({});
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_FALSE(log_.has({"proxy refused its configuration"}));
}

TEST_F(IngressProxyTest, LocalPortBindingGoesThroughTheForwarder) {
  const std::string gateway = bridgeGateway();
  ASSERT_NE(gateway, "");
  tessal::testing::TestHttpServer local(
      [](const tessal::testing::RecordedRequest&) { return tessal::testing::httpAnswer(200, "from-loopback", "text/plain"); });
  manager_->SetHostGateway(gateway);
  const std::string domain = "fwd-" + runId() + ".localhost";
  ASSERT_TRUE(store_->UpsertDomain(domain, ""));
  ASSERT_TRUE(store_->UpsertBinding({domain, "", "", local.port(), "root", ""}));

  ASSERT_TRUE(manager_->Bootstrap({}));
  auto applied = manager_->Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(log_.has({"local-port forwarder started", fmt::format("{}:{}", gateway, local.port())}));
  EXPECT_THAT(fetchUntil(domain, "from-loopback"), HasSubstr("from-loopback"));

  // Unbound: the forwarder stops at the next apply.
  ASSERT_TRUE(store_->DeleteBinding(domain));
  ASSERT_TRUE(manager_->Apply({}));
  EXPECT_TRUE(log_.has({"local-port forwarder stopped", std::to_string(local.port())}));
}

// As the desktop app configures the agent (the publish address and the host
// gateway both the bridge's gateway) the proxy publishes there alone: the
// app's forwarders already holding the same ports on the tunnel's address
// (here 127.0.0.2) do not keep it from coming up, and the app reaches it
// through the gateway. A proxy published elsewhere is recreated, both ways.
TEST_F(IngressProxyTest, AsTheAppConfiguresItThePortsArePublishedOnTheGatewayAlone) {
  const std::string gateway = bridgeGateway();
  ASSERT_NE(gateway, "");
  std::optional<tt::LoopbackServer> tunnelHTTP(std::in_place, [](int) {}, "127.0.0.2");
  std::optional<tt::LoopbackServer> tunnelHTTPS(std::in_place, [](int) {}, "127.0.0.2");
  cfg_.HTTPPort = tunnelHTTP->port();
  cfg_.HTTPSPort = tunnelHTTPS->port();
  config::IngressConfig appCfg = cfg_;
  appCfg.PublishAddress = gateway;
  Manager gatewayed(driver_, *store_, appCfg, paths_, log_.logger());
  gatewayed.SetHostGateway(gateway);
  const std::string domain = "gw-" + runId() + ".localhost";
  bindApp(domain);

  auto boot = gatewayed.Bootstrap({});
  ASSERT_TRUE(boot) << boot.error().message();
  auto applied = gatewayed.Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(publishedAddress(cfg_.HTTPPort), gateway);
  EXPECT_EQ(publishedAddress(cfg_.HTTPSPort), gateway);
  EXPECT_THAT(fetchUntil(domain, "hello-" + runId(), gateway, cfg_.HTTPSPort), HasSubstr("hello-" + runId()));

  // Without the tunnel, a manager with the same gateway but no publish
  // address takes the proxy back to every address; the app's one then takes
  // it back to the gateway.
  tunnelHTTP.reset();
  tunnelHTTPS.reset();
  const std::string first = inspect("{{.Id}}", "tessal-caddy");
  Manager everywhere(driver_, *store_, cfg_, paths_, log_.logger());
  everywhere.SetHostGateway(gateway);
  ASSERT_TRUE(everywhere.Bootstrap({}));
  EXPECT_EQ(publishedAddress(cfg_.HTTPSPort), "0.0.0.0");
  const std::string second = inspect("{{.Id}}", "tessal-caddy");
  EXPECT_NE(second, first);
  auto reloaded = gatewayed.Reload({});
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(publishedAddress(cfg_.HTTPSPort), gateway);
  EXPECT_NE(inspect("{{.Id}}", "tessal-caddy"), second);
}

// The agent run alone, as docs/agent.md and scripts/run run it: a host
// gateway for the bindings to local ports, no publish address. The proxy
// publishes on every address, so its fallback page answers on loopback.
TEST_F(IngressProxyTest, AloneWithAHostGatewayTheProxyAnswersOnLoopback) {
  const std::string gateway = bridgeGateway();
  ASSERT_NE(gateway, "");
  {
    // Ports free on every address just now.
    tt::LoopbackServer http([](int) {}, "0.0.0.0");
    tt::LoopbackServer https([](int) {}, "0.0.0.0");
    cfg_.HTTPPort = http.port();
    cfg_.HTTPSPort = https.port();
  }
  Manager alone(driver_, *store_, cfg_, paths_, log_.logger());
  alone.SetHostGateway(gateway);
  auto boot = alone.Bootstrap({});
  ASSERT_TRUE(boot) << boot.error().message();
  auto applied = alone.Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(publishedAddress(cfg_.HTTPPort), "0.0.0.0");

  const std::string url = fmt::format("http://127.0.0.1:{}/", cfg_.HTTPPort);
  std::string answer;
  for (int i = 0; i < 120 && answer.find("no domains configured") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    answer = tt::runProgram({"curl", "-s", "--max-time", "5", url}, dir_.path()).out;
  }
  EXPECT_EQ(answer, "tessal-agent: no domains configured");
}

TEST_F(IngressProxyTest, AnotherAgentsProxyIsNeitherUsedNorRemoved) {
  ASSERT_TRUE(manager_->Bootstrap({}));
  const std::string id = inspect("{{.Id}}", "tessal-caddy");
  container::Driver other(kSocket, (dir_.path() / "other-data").string(), log_.logger(), {}, "other-" + runId());
  Manager second(other, *store_, cfg_, paths_, log_.logger());
  auto reloaded = second.Reload({});
  ASSERT_FALSE(reloaded);
  EXPECT_THAT(reloaded.error().message(), HasSubstr("belongs to another agent's store"));
  EXPECT_EQ(inspect("{{.Id}}", "tessal-caddy"), id);
}

// A containerized proxy keeps its certificates' keys in the volume the
// agent made with its store's mark, so that deleting the store's data finds
// it. One an earlier version left unmarked is replaced, with what it held;
// another store's, and an unmarked one that a container other than the
// proxy mounts, stay as they are, and no proxy is made.
TEST_F(IngressProxyTest, TheContainerizedProxysVolumeIsTheStoresOwn) {
  cfg_.Containerized = true;
  Manager containerized(driver_, *store_, cfg_, paths_, log_.logger());
  const std::string volume(kProxyVolume), user = "volume-user-" + runId();
  const std::string labels = "{{index .Labels \"tessal.store\"}} {{index .Labels \"tessal.managed\"}}";
  docker({"volume", "rm", "-f", volume});

  ASSERT_EQ(docker({"volume", "create", volume}).status, 0);
  ASSERT_EQ(docker({"run", "--rm", "-v", volume + ":/data", appImage(), "sh", "-c", "echo old > /data/old"}).status, 0);
  auto boot = containerized.Bootstrap({});
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_EQ(inspect(labels, volume), "mark-" + runId() + " 1");
  EXPECT_EQ(inspect("{{(index .Mounts 0).Name}}", "tessal-caddy"), volume);
  EXPECT_NE(docker({"run", "--rm", "-v", volume + ":/data", appImage(), "test", "-e", "/data/old"}).status, 0);
  EXPECT_TRUE(log_.has({"replacing the proxy's unmarked data volume of an earlier version"}));
  // It signs under the agent's root from the intermediate alone: the
  // root's key stays on the host.
  const std::string domain = "kept-" + runId() + ".localhost";
  bindApp(domain);
  auto applied = containerized.Apply({});
  ASSERT_TRUE(applied) << applied.error().message();
  const std::string root = (containerized.authorityDir() / "root.crt").string();
  EXPECT_THAT(fetchUntil(domain, "hello-" + runId(), {}, 8443, root), HasSubstr("hello-" + runId()));
  const auto holds = [&](const char* file) {
    return docker({"exec", "tessal-caddy", "sh", "-c", fmt::format("test -e /etc/caddy/authority/{}", file)}).status == 0;
  };
  EXPECT_TRUE(holds("intermediate.key"));
  EXPECT_FALSE(holds("root.key"));

  struct Case {
    const char* what;
    std::vector<std::string> create;  // docker volume create's options
    bool mountedByAnother;
    std::string refusal;
  };
  for (const Case& c : {Case{"another store's", {"--label", "tessal.store=other-" + runId()}, false,
                             R"(volume "tessal-caddy-data" belongs to another agent's store)"},
                        Case{"a user's, in use", {}, true, "volume is in use"}}) {
    docker({"rm", "-f", "tessal-caddy"});
    ASSERT_EQ(docker({"volume", "rm", volume}).status, 0) << c.what;
    std::vector<std::string> create = {"volume", "create"};
    create.insert(create.end(), c.create.begin(), c.create.end());
    create.push_back(volume);
    ASSERT_EQ(docker(create).status, 0) << c.what;
    const std::string before = inspect(labels, volume);
    if (c.mountedByAnother) {
      ASSERT_EQ(docker({"create", "--name", user, "-v", volume + ":/x", appImage()}).status, 0);
    }

    auto refused = containerized.Bootstrap({});
    EXPECT_FALSE(refused) << c.what;
    if (!refused) {
      EXPECT_THAT(refused.error().message(), HasSubstr(c.refusal)) << c.what;
    }
    EXPECT_EQ(inspect(labels, volume), before) << c.what;
    EXPECT_NE(docker({"inspect", "tessal-caddy"}).status, 0) << c.what;
    docker({"rm", "-f", user});
  }
}

}  // namespace
}  // namespace tessal::ingress
