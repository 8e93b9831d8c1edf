// tessal-helper against real wireguard-go, wg(8), ifconfig and route, inside
// a private network and mount namespace made by this test process: tunnels on
// loopback, also under the installed unit's capabilities alone, the caller
// check and tunnel ownership with another uid (setpriv, or a forked child that
// drops to it), the status command.
// Each helper runs as pid 1 of its own pid namespace, so whatever it leaves
// running (wireguard-go outlives the helper by design) ends with it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>

#include <filesystem>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/lines.h"
#include "common/trim_space.h"
#include "macapp/Sources/HelperKit/helper_constants.h"
#include "macapp/Sources/HelperKit/unix_socket.h"
#include "macapp/Sources/HelperKit/unix_socket_client.h"
#include "macapp/Sources/TessalHelperInstall/helper_unit.h"
#include "tests/integration/agent_process.h"
#include "tests/support/program_runner.h"
#include "tests/support/stand_in_sign_in.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;
using tessal::testsupport::eventually;

struct WgKeys {
  std::string privateKey;
  std::string publicKey;
};

constexpr uid_t kOtherUid = 65534;

// In a forked child: become kOtherUid, without root's groups.
bool dropToOtherUid() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 &&
         ::setresuid(kOtherUid, kOtherUid, kOtherUid) == 0;
}

// A process of kOtherUid holding kCount connections to a socket, none of
// which ever sends a byte. The child makes only system calls.
class IdleConnections {
 public:
  static constexpr int kCount = 64;

  explicit IdleConnections(const std::string& path) {
    auto addr = tessal::helperkit::makeAddr(path);
    if (!addr || ::pipe2(toChild_, O_CLOEXEC) != 0 || ::pipe2(fromChild_, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(child(*addr));
    ::close(toChild_[0]);
    ::close(fromChild_[1]);
  }
  ~IdleConnections() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(toChild_[1]);
    ::close(fromChild_[0]);
  }

  // Whether all connections were made, waiting at most 30 s.
  bool opened() {
    pollfd p{fromChild_[0], POLLIN, 0};
    char c = 0;
    return pid_ > 0 && ::poll(&p, 1, 30'000) == 1 && ::read(fromChild_[0], &c, 1) == 1;
  }

  // Whether the server had closed every connection without a reply.
  bool allClosedByTheServer() {
    if (pid_ <= 0 || ::write(toChild_[1], "x", 1) != 1) return false;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int child(const sockaddr_un& addr) {
    if (!dropToOtherUid()) return 2;
    std::array<int, kCount> fds{};
    const timeval tenSeconds{10, 0};
    for (int& fd : fds) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tenSeconds, sizeof tenSeconds);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 3;
    }
    char c = 'r';
    if (::write(fromChild_[1], &c, 1) != 1 || ::read(toChild_[0], &c, 1) != 1) return 4;
    for (int fd : fds) {
      ssize_t n = ::read(fd, &c, 1);
      if (n != 0 && !(n < 0 && errno == ECONNRESET)) return 5;
    }
    return 0;
  }

  pid_t pid_ = -1;
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
};

class HelperTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "tunnels and namespaces need root";
    if (!enterNamespaces()) GTEST_SKIP() << "cannot make a network and mount namespace here";
    ::chmod(dir_.path().c_str(), 0755);  // reachable for the other uid
    tt::writeText(callers(), "0\n");
    ::chmod(callers().c_str(), 0644);
  }

  // A fresh private network namespace with only loopback, and a fresh
  // private /run (wireguard-go's UAPI sockets, the helper's default socket),
  // for every test: the tests of one process do not see each other's
  // interfaces or leftover sockets.
  bool enterNamespaces() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    return tt::runProgram({"ip", "link", "set", "lo", "up"}, dir_.path()).status == 0;
  }

  fs::path callers() const { return dir_.path() / "helper-callers"; }
  fs::path audit(const std::string& name) const { return dir_.path() / (name + "-audit.log"); }
  std::string socket(const std::string& name) const { return (dir_.path() / (name + ".sock")).string(); }

  tessal::testing::AgentProcess::Env helperEnv(const std::string& name) const {
    return {{"TESSAL_HELPER_SOCKET", socket(name)},
            {"TESSAL_HELPER_AUDIT_LOG", audit(name).string()},
            {"TESSAL_HELPER_CALLERS", callers().string()}};
  }

  // A helper serving on <name>.sock. As root it runs as pid 1 of a pid
  // namespace of its own (see the top), under `confinement` (a command that
  // execs its arguments) when given; asUser runs it as uid 65534.
  std::unique_ptr<tessal::testing::AgentProcess> startHelper(const std::string& name, bool asUser = false,
                                                             const std::vector<std::string>& confinement = {}) {
    return launchHelper(socket(name), helperEnv(name), asUser, confinement);
  }

  std::unique_ptr<tessal::testing::AgentProcess> launchHelper(const std::string& path,
                                                              const tessal::testing::AgentProcess::Env& env,
                                                              bool asUser,
                                                              const std::vector<std::string>& confinement = {}) {
    // setpriv execs the helper in place, so killing it kills the helper.
    std::vector<std::string> args = asUser ? std::vector<std::string>{"--reuid", "65534", "--regid", "65534",
                                                                      "--clear-groups"}
                                           : std::vector<std::string>{"--pid", "--fork", "--kill-child"};
    args.insert(args.end(), confinement.begin(), confinement.end());
    args.push_back(TESSAL_HELPER_BIN);
    args.push_back("serve");
    auto helper = std::make_unique<tessal::testing::AgentProcess>(asUser ? "/usr/bin/setpriv" : "/usr/bin/unshare",
                                                                  args, env);
    const mode_t mode = asUser ? 0600 : 0666;
    bool ready = eventually([&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 07777) == mode;
    }, 10s, 50ms);
    EXPECT_TRUE(ready) << "helper on " << path << " did not listen: " << helper->stderrText();
    return helper;
  }

  json ask(const std::string& name, const json& request) {
    auto reply = tessal::helperkit::UnixSocketClient::send(socket(name), request.dump(), 60s);
    if (!reply) {
      ADD_FAILURE() << reply.error().description();
      return json{};
    }
    return json::parse(*reply);
  }

  // The reply to one request sent by a child process of kOtherUid; null
  // when none came.
  json askAsOtherUid(const std::string& name, const json& request) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return json{};
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!dropToOtherUid()) ::_exit(2);
      auto reply = tessal::helperkit::UnixSocketClient::send(socket(name), request.dump(), 60s);
      if (reply && !tessal::helperkit::writeAll(fds[1], *reply)) ::_exit(3);
      ::_exit(reply ? 0 : 1);
    }
    ::close(fds[1]);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no reply for uid " << kOtherUid;
    return reply.empty() ? json{} : json::parse(reply);
  }

  WgKeys newKeys() {
    auto priv = tt::runProgram({"wg", "genkey"}, dir_.path());
    tt::writeText(dir_.path() / "key", priv.out);
    auto pub = tt::runProgram({"sh", "-c", "wg pubkey < \"$0\"", (dir_.path() / "key").string()}, dir_.path());
    EXPECT_EQ(pub.status, 0) << pub.err;
    return {std::string(tessal::trimSpace(priv.out)), std::string(tessal::trimSpace(pub.out))};
  }

  static json startRequest(const WgKeys& self, const WgKeys& peer, const std::string& address,
                           const std::string& gateway, int64_t endpointPort,
                           const std::string& endpointHost = "127.0.0.1", const std::string& allowedIPs = "") {
    return {{"id", "START"},
            {"method", "tunnelStart"},
            {"tunnel",
             {{"privateKeyBase64", self.privateKey},
              {"address", address},
              {"peerPublicKeyBase64", peer.publicKey},
              {"endpointHost", endpointHost},
              {"endpointPort", endpointPort},
              {"allowedIPs", allowedIPs.empty() ? gateway + "/32" : allowedIPs},
              {"gatewayIP", gateway},
              // Ignored: the helper runs only its own tools.
              {"wireguardGoPath", "/bin/false"},
              {"tunsealPath", "/bin/false"}}}};
  }

  std::string run(const std::vector<std::string>& argv) { return tt::runProgram(argv, dir_.path()).out; }

  std::vector<json> auditRecords(const std::string& name) {
    std::vector<json> out;
    std::string text = tt::readText(audit(name));
    tessal::Lines lines(text);
    for (std::string_view line; lines.next(line);) out.push_back(json::parse(line));
    return out;
  }

  // The pid of the process serving a unix socket (wireguard-go on its UAPI
  // socket), as this namespace sees it.
  static pid_t socketOwner(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = tessal::helperkit::makeAddr(path);
    if (fd < 0 || !addr || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return -1;
    auto peer = tessal::helperkit::peerInfo(fd);
    ::close(fd);
    return peer ? peer->pid : -1;
  }

  tt::TempDir dir_;
};

TEST_F(HelperTunnelTest, TwoTunnelsOnLoopbackCompleteAHandshake) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  auto far = startHelper("far");
  auto near = startHelper("near");
  WgKeys farKeys = newKeys(), nearKeys = newKeys();

  // The far side starts first, towards a port where nothing listens; the
  // near side then dials the far side's listening port. Both sides share
  // this namespace, so the far side's addresses keep clear of the near
  // side's: neither tunnel may take over the other's networks.
  json farUp = ask("far", startRequest(farKeys, nearKeys, "10.137.1.1", "10.137.1.2", 9));
  ASSERT_EQ(farUp, (json{{"id", "START"}, {"ok", true}, {"tunnel", {{"up", true}, {"interface", "tessal0"}}}}))
      << far->stderrText();
  std::string farPort(tessal::trimSpace(run({"wg", "show", "tessal0", "listen-port"})));
  ASSERT_FALSE(farPort.empty());
  json nearUp = ask("near", startRequest(nearKeys, farKeys, "10.137.0.2", "10.137.0.1", std::stoll(farPort)));
  ASSERT_EQ(nearUp["tunnel"], (json{{"up", true}, {"interface", "tessal1"}})) << nearUp.dump();

  // wg sees the handshake on both interfaces.
  const std::regex handshake("\t([1-9][0-9]*)\n");
  EXPECT_TRUE(eventually([&] {
    return std::regex_search(run({"wg", "show", "tessal1", "latest-handshakes"}), handshake) &&
           std::regex_search(run({"wg", "show", "tessal0", "latest-handshakes"}), handshake);
  }, 20s, 50ms)) << run({"wg", "show"});
  EXPECT_NE(run({"wg", "show", "tessal1", "endpoints"}).find("127.0.0.1:" + farPort), std::string::npos);
  EXPECT_NE(run({"wg", "show", "tessal1", "allowed-ips"}).find("10.137.0.1/32"), std::string::npos);

  // Address and route.
  EXPECT_NE(run({"ip", "-4", "addr", "show", "dev", "tessal1"}).find("inet 10.137.0.2 peer 10.137.0.1/32"),
            std::string::npos)
      << run({"ip", "addr"});
  EXPECT_NE(run({"ip", "-4", "route", "show", "dev", "tessal1"}).find("10.137.0.1"), std::string::npos)
      << run({"ip", "route"});

  // The helper reads the counters back through tunseal.
  json status = ask("near", {{"id", "Q"}, {"method", "tunnelStatus"}});
  ASSERT_EQ(status["ok"], true);
  EXPECT_EQ(status["tunnel"]["up"], true);
  EXPECT_EQ(status["tunnel"]["interface"], "tessal1");
  EXPECT_GT(status["tunnel"].value("lastHandshakeSec", 0), 1'600'000'000);
  EXPECT_GT(status["tunnel"].value("txBytes", 0), 0);
  EXPECT_GT(status["tunnel"].value("rxBytes", 0), 0);
  EXPECT_EQ(ask("near", {{"id", "S"}, {"method", "systemStatus"}})["status"]["tunnelUp"], true);

  // Stop: wireguard-go ends, the interface goes.
  EXPECT_EQ(ask("near", {{"id", "X"}, {"method", "tunnelStop"}}),
            (json{{"id", "X"}, {"ok", true}, {"tunnel", {{"up", false}}}}));
  EXPECT_TRUE(eventually([&] { return !fs::exists("/run/wireguard/tessal1.sock"); }, 10s, 50ms));
  EXPECT_EQ(ask("near", {{"id", "Q2"}, {"method", "tunnelStatus"}})["tunnel"], json({{"up", false}}));

  auto records = auditRecords("near");
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0]["event"], "start");
  EXPECT_EQ(records[0]["enforceCaller"], true);
  bool sawStart = false;
  for (const auto& r : records) sawStart |= r["event"] == "ok" && r.value("iface", "") == "tessal1";
  EXPECT_TRUE(sawStart);
  std::string auditText = tt::readText(audit("near"));
  EXPECT_EQ(auditText.find(nearKeys.privateKey), std::string::npos);
  EXPECT_EQ(auditText.find("tunnel\""), std::string::npos);
}

// The status's handshake time is wireguard-go's own: 0 while a firewall
// drops the far side's UDP port (the near side's initiations are sent and
// lost), a real time once the rule is lifted.
TEST_F(HelperTunnelTest, NoHandshakeTimeWhileThePeersUdpPortIsDropped) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  auto far = startHelper("far");
  auto near = startHelper("near");
  WgKeys farKeys = newKeys(), nearKeys = newKeys();
  ASSERT_EQ(ask("far", startRequest(farKeys, nearKeys, "10.137.1.1", "10.137.1.2", 9))["ok"], true)
      << far->stderrText();
  std::string farPort(tessal::trimSpace(run({"wg", "show", "tessal0", "listen-port"})));
  ASSERT_FALSE(farPort.empty());
  std::vector<std::string> drop{"iptables", "-A", "INPUT", "-p", "udp", "--dport", farPort, "-j", "DROP"};
  auto dropped = tt::runProgram(drop, dir_.path());
  if (dropped.status != 0) GTEST_SKIP() << "no iptables in this namespace: " << dropped.err;

  ASSERT_EQ(ask("near", startRequest(nearKeys, farKeys, "10.137.0.2", "10.137.0.1", std::stoll(farPort)))["ok"], true);
  // The rule's counter: the near side's initiations reached the port.
  const std::regex dropCount("^\\s*([1-9][0-9]*)\\s+[0-9]+\\s+DROP\\s+.*udp dpt:" + farPort + "\\b",
                             std::regex::multiline);
  ASSERT_TRUE(eventually([&] {
    return std::regex_search(run({"iptables", "-L", "INPUT", "-v", "-x", "-n"}), dropCount);
  }, 20s, 50ms)) << run({"iptables", "-L", "INPUT", "-v", "-x", "-n"});
  json silent = ask("near", {{"id", "Q"}, {"method", "tunnelStatus"}});
  EXPECT_EQ(silent["tunnel"]["up"], true) << silent.dump();
  EXPECT_EQ(silent["tunnel"]["lastHandshakeSec"], 0) << silent.dump();
  EXPECT_GT(silent["tunnel"].value("txBytes", 0), 0) << silent.dump();
  EXPECT_EQ(silent["tunnel"]["rxBytes"], 0) << silent.dump();

  drop[1] = "-D";
  ASSERT_EQ(tt::runProgram(drop, dir_.path()).status, 0);
  // wireguard-go retries the handshake by itself (the keepalive every 25 s
  // starts a new round once one gives up).
  json answered;
  EXPECT_TRUE(eventually([&] {
    answered = ask("near", {{"id", "Q"}, {"method", "tunnelStatus"}});
    return answered["tunnel"].value("lastHandshakeSec", 0) > 1'600'000'000;
  }, 60s, 200ms)) << answered.dump();
}

// The road's stand-in cloud, as root, registers the device with a tunnel
// server of its own: the helper's tunnel to it completes a handshake.
TEST_F(HelperTunnelTest, TheStandInsTunnelServerAnswersTheTunnelItRegisters) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  if (!fs::exists(TESSAL_CLOUD_DIR "/node_modules/socket.io")) GTEST_SKIP() << "run npm ci in tests/cloud";
  auto helper = startHelper("h");
  // As pid 1 of a pid namespace, like the helpers: its wireguard-go ends
  // with it.
  tessal::testing::AgentProcess cloud("/usr/bin/unshare",
                                      {"--pid", "--fork", "--kill-child", "/usr/bin/env", "node",
                                       TESSAL_CLOUD_DIR "/server.js", "--stand-in", "--tunnel-peer", "--control",
                                       socket("cloud-control")},
                                      {});
  auto listening = cloud.waitForLine("fake-cloud listening port=", 20s);
  ASSERT_TRUE(listening) << cloud.stderrText();
  auto tunnel = cloud.waitForLine("stand-in tunnel ", 20s);
  ASSERT_TRUE(tunnel) << cloud.stderrText();
  ASSERT_NE(tunnel->find("stand-in tunnel port="), std::string::npos) << *tunnel;

  // As the app registers a device: signed in, the device made, its
  // install token fetched.
  WgKeys device = newKeys();
  const std::string url = "http://127.0.0.1:" + std::string(tessal::trimSpace(listening->substr(listening->find("port=") + 5)));
  const auto signedIn = tt::signInToStandIn(url, dir_.path() / "cookies", dir_.path());
  ASSERT_FALSE(signedIn.accessToken.empty()) << signedIn.connectPage << cloud.stderrText();
  auto asApp = [&](const std::string& bearer, const std::string& path, const json& body) {
    auto r = tt::runProgram({"curl", "-sS", "-X", "POST", "-H", "Authorization: Bearer " + bearer, "-d", body.dump(),
                             url + path},
                            dir_.path());
    return json::parse(r.out, nullptr, false);
  };
  const json made = asApp(signedIn.accessToken, "/devices", {{"name", "this computer"}, {"type", "mac"}});
  ASSERT_TRUE(made.is_object() && made.contains("id")) << made.dump();
  const std::string id = made["id"];
  const json install = asApp(signedIn.accessToken, "/devices/" + id + "/install-token", json::object());
  ASSERT_TRUE(install.is_object() && install.contains("token")) << install.dump();
  auto registered = tt::runProgram({"curl", "-sS", "-X", "POST", "-H", "Authorization: Bearer " + install["token"].get<std::string>(),
                                    "-d", json{{"publicKey", device.publicKey}}.dump(),
                                    url + "/wireguard/devices/" + id + "/register"},
                                   dir_.path());
  ASSERT_EQ(registered.status, 0) << registered.err;
  json server = json::parse(registered.out);
  ASSERT_EQ(server["serverEndpoint"], "127.0.0.1") << registered.out;
  WgKeys serverKeys{"", server["serverPublicKey"]};
  json up = ask("h", startRequest(device, serverKeys, "10.137.0.2", "10.137.0.1", server["serverPort"].get<int64_t>()));
  ASSERT_EQ(up["ok"], true) << up.dump() << helper->stderrText();

  json status;
  EXPECT_TRUE(eventually([&] {
    status = ask("h", {{"id", "Q"}, {"method", "tunnelStatus"}});
    return status["tunnel"].value("lastHandshakeSec", 0) > 1'600'000'000;
  }, 20s, 100ms)) << status.dump() << cloud.stderrText();
}

TEST_F(HelperTunnelTest, FailedStartStopsTheRunningTunnelAndDeadWireguardIsDown) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  auto helper = startHelper("h");
  WgKeys self = newKeys(), peer = newKeys();
  ASSERT_EQ(ask("h", startRequest(self, peer, "10.137.0.2", "10.137.0.1", 51820))["ok"], true)
      << helper->stderrText();
  ASSERT_TRUE(fs::exists("/run/wireguard/tessal0.sock"));

  WgKeys broken = self;
  broken.privateKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";  // 31 bytes
  EXPECT_EQ(ask("h", startRequest(broken, peer, "10.137.0.2", "10.137.0.1", 51820))["error"],
            "ungültige WireGuard-Keys");
  EXPECT_EQ(ask("h", {{"id", "Q"}, {"method", "tunnelStatus"}})["tunnel"], json({{"up", false}}));
  EXPECT_TRUE(eventually([&] { return !fs::exists("/run/wireguard/tessal0.sock"); }, 10s, 50ms));

  // No resolver answers inside the namespace.
  EXPECT_EQ(ask("h", startRequest(self, peer, "10.137.0.2", "10.137.0.1", 51820, "nowhere.localhost"))["error"],
            "Endpoint nicht auflösbar: nowhere.localhost");

  // A small network gets its route through the tunnel.
  json up = ask("h", startRequest(self, peer, "10.137.0.2", "10.137.8.1", 51820, "127.0.0.1", "10.137.8.0/24"));
  ASSERT_EQ(up["ok"], true) << up.dump();
  const std::string interface = up["tunnel"]["interface"];
  EXPECT_NE(run({"ip", "-4", "route", "show", "10.137.8.0/24"}).find("dev " + interface), std::string::npos)
      << run({"ip", "route"});

  // A wireguard-go that dies by itself is reported down, though the
  // interface name is still remembered.
  std::string uapi = "/run/wireguard/" + interface + ".sock";
  pid_t wireguard = socketOwner(uapi);
  ASSERT_GT(wireguard, 0);
  ASSERT_EQ(::kill(wireguard, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return ask("h", {{"id", "Q"}, {"method", "tunnelStatus"}})["tunnel"] ==
                                          json({{"up", false}}); }, 10s, 50ms));
  EXPECT_EQ(ask("h", {{"id", "S"}, {"method", "systemStatus"}})["status"]["tunnelUp"], false);
}

// The helper waits for its wireguard-go as it ends, whether stopped or dead
// by itself: no zombie stays under it until some later request.
TEST_F(HelperTunnelTest, EndedWireguardIsReapedWithoutAnotherRequest) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  auto helper = startHelper("h");
  WgKeys self = newKeys(), peer = newKeys();
  auto upAndOwner = [&] {
    json up = ask("h", startRequest(self, peer, "10.137.0.2", "10.137.0.1", 51820));
    EXPECT_EQ(up["ok"], true) << up.dump() << helper->stderrText();
    return socketOwner("/run/wireguard/" + up["tunnel"].value("interface", "") + ".sock");
  };
  auto gone = [](pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); };

  const pid_t stopped = upAndOwner();
  ASSERT_GT(stopped, 0);
  EXPECT_EQ(ask("h", {{"id", "X"}, {"method", "tunnelStop"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return gone(stopped); }, 10s, 50ms))
      << tt::readText("/proc/" + std::to_string(stopped) + "/status");

  const pid_t killed = upAndOwner();
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return gone(killed); }, 10s, 50ms))
      << tt::readText("/proc/" + std::to_string(killed) + "/status");
  EXPECT_EQ(ask("h", {{"id", "Q"}, {"method", "tunnelStatus"}})["tunnel"], json({{"up", false}}));
}

// The capabilities the installed unit leaves the helper (its bounding set,
// no new privileges) are all a tunnel needs: wireguard-go, ifconfig, route
// and tunseal each do their part under exactly that set.
TEST_F(HelperTunnelTest, TunnelComesUpWithTheUnitsCapabilitiesAlone) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  const std::string unit = tessal::helperinstall::helperUnitText(TESSAL_HELPER_BIN);
  ASSERT_NE(unit.find("\nNoNewPrivileges=yes\n"), std::string::npos) << unit;
  std::smatch named;
  ASSERT_TRUE(std::regex_search(unit, named, std::regex("\nCapabilityBoundingSet=([A-Z_ ]+)\n"))) << unit;
  // In setpriv's words: CAP_NET_ADMIN is "+net_admin".
  std::string bounding = "-all";
  std::istringstream names(named[1].str());
  for (std::string cap; names >> cap;) {
    std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return std::tolower(c); });
    bounding += ",+" + cap.substr(std::string_view("cap_").size());
  }
  auto helper =
      startHelper("h", false, {"setpriv", "--no-new-privs", "--inh-caps=-all", "--bounding-set=" + bounding});

  WgKeys self = newKeys(), peer = newKeys();
  json up = ask("h", startRequest(self, peer, "10.137.0.2", "10.137.8.1", 9, "127.0.0.1", "10.137.8.0/24"));
  ASSERT_EQ(up["ok"], true) << up.dump() << helper->stderrText();
  const std::string interface = up["tunnel"]["interface"];
  EXPECT_NE(run({"ip", "-4", "addr", "show", "dev", interface}).find("inet 10.137.0.2 peer 10.137.8.1/32"),
            std::string::npos)
      << run({"ip", "addr"});
  // The helper does not report a route that failed.
  EXPECT_NE(run({"ip", "-4", "route", "show", "10.137.8.0/24"}).find("dev " + interface), std::string::npos)
      << run({"ip", "route"});
  // The counters come through tunseal from wireguard-go's socket.
  json status = ask("h", {{"id", "Q"}, {"method", "tunnelStatus"}});
  EXPECT_TRUE(status["tunnel"].contains("rxBytes")) << status.dump();
}

// The installed unit's file system: everything read-only but the folders
// systemd makes for the helper (its runtime folders, and its log folder,
// here the test's folder), the helper serving where the unit says, and the
// app's path reaching it through the link the unit lays before the start.
// Its devices: a /dev holding only what the unit's closed device policy
// lets through (the pseudo devices and each DeviceAllow= entry).
TEST_F(HelperTunnelTest, TunnelComesUpInTheUnitsFileSystem) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  const std::string unit = tessal::helperinstall::helperUnitText(TESSAL_HELPER_BIN);
  std::smatch runtime, pre, socket;
  ASSERT_TRUE(std::regex_search(unit, runtime, std::regex("\nRuntimeDirectory=([a-z -]+)\n"))) << unit;
  ASSERT_TRUE(std::regex_search(unit, pre, std::regex("\nExecStartPre=\\+([^\n]+)\n"))) << unit;
  ASSERT_TRUE(std::regex_search(unit, socket, std::regex("\nEnvironment=TESSAL_HELPER_SOCKET=([^\n]+)\n"))) << unit;
  ASSERT_NE(unit.find("\nProtectSystem=strict\n"), std::string::npos) << unit;
  ASSERT_EQ(unit.find("ReadWritePaths="), std::string::npos) << unit;
  ASSERT_NE(unit.find("\nDevicePolicy=closed\n"), std::string::npos) << unit;
  std::string devices = "null zero full random urandom tty";
  const std::regex allowed("\nDeviceAllow=/dev/([a-z/]+) rw\n");
  for (auto it = std::sregex_iterator(unit.begin(), unit.end(), allowed); it != std::sregex_iterator(); ++it) {
    devices += " " + (*it)[1].str();
  }
  ASSERT_NE(devices.find("net/tun"), std::string::npos) << unit;

  // systemd's part before the start.
  std::string writable = dir_.path().string();
  std::istringstream folders(runtime[1].str());
  for (std::string folder; folders >> folder;) {
    fs::create_directories("/run/" + folder);
    writable += " /run/" + folder;
  }
  auto laid = tt::runProgram({"sh", "-c", pre[1].str()}, dir_.path());
  ASSERT_EQ(laid.status, 0) << laid.err;

  // ProtectSystem=strict: every mount read-only, but the API file systems
  // and the writable folders (bound onto themselves first).
  const std::string confine =
      "mkdir -p \"$OLD_DEV\" && mount --bind /dev \"$OLD_DEV\" && mount -t tmpfs -o mode=0755 tmpfs /dev || exit 98\n"
      "for n in $DEVICES; do\n"
      "  mkdir -p \"$(dirname /dev/$n)\" && touch /dev/$n && mount --bind \"$OLD_DEV/$n\" /dev/$n || exit 98\n"
      "done\n"
      "umount -l \"$OLD_DEV\"\n"
      "if [ -e /dev/loop0 ] || [ -e /dev/sda ]; then echo 'a disk is in reach' >&2; exit 99; fi\n"
      "for d in $WRITABLE; do mount --bind \"$d\" \"$d\"; done\n"
      "findmnt -rn -o TARGET | while read -r m; do\n"
      "  case \" $WRITABLE \" in *\" $m \"*) continue ;; esac\n"
      "  case \"$m\" in /dev|/dev/*|/proc|/proc/*|/sys|/sys/*) continue ;; esac\n"
      "  mount -o remount,bind,ro \"$m\" 2>/dev/null || true\n"
      "done\n"
      "if touch /run/probe /usr/probe 2>/dev/null; then echo 'not read-only' >&2; exit 99; fi\n"
      "exec \"$@\"\n";
  auto env = helperEnv("h");
  env["TESSAL_HELPER_SOCKET"] = socket[1].str();
  env["WRITABLE"] = writable;
  env["DEVICES"] = devices;
  env["OLD_DEV"] = (dir_.path() / "host-dev").string();
  auto helper = launchHelper(socket[1].str(), env, false, {"unshare", "-m", "sh", "-c", confine, "confine"});

  WgKeys self = newKeys(), peer = newKeys();
  const std::string appPath(tessal::helperkit::HelperConstants::daemonSocketPath);
  auto reply = tessal::helperkit::UnixSocketClient::send(
      appPath, startRequest(self, peer, "10.137.0.2", "10.137.0.1", 51820).dump(), 60s);
  ASSERT_TRUE(reply) << reply.error().description() << helper->stderrText();
  json up = json::parse(*reply);
  ASSERT_EQ(up["ok"], true) << up.dump() << helper->stderrText();
  EXPECT_TRUE(fs::is_socket("/run/wireguard/" + up["tunnel"]["interface"].get<std::string>() + ".sock"));
  EXPECT_EQ(auditRecords("h").back()["event"], "ok");
}

// Only the tunnel network is the tunnel's, and in it the machine's own
// networks stay its own: here a LAN on a veth pair that uses part of it
// (10.137.77.0/24, this machine at .23, its router at .1, another network
// behind the router) and a network held by loopback. Private networks the
// machine reaches through its default route are not the tunnel's either.
TEST_F(HelperTunnelTest, TunnelTakesOverNoNetworkOfTheMachine) {
  if (tt::runProgram({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"}, dir_.path()).status != 0) {
    GTEST_SKIP() << "no veth interfaces here";
  }
  for (const auto& command : {"ip addr add 10.137.77.23/24 dev lan0", "ip link set lan0 up", "ip link set lan1 up",
                              "ip route add 10.137.78.0/24 via 10.137.77.1 dev lan0",
                              "ip addr add 10.137.5.1/24 dev lo", "ip route add default via 10.137.77.1"}) {
    auto done = tt::runProgram({"sh", "-c", command}, dir_.path());
    ASSERT_EQ(done.status, 0) << command << ": " << done.err;
  }
  auto helper = startHelper("h");
  WgKeys self = newKeys(), peer = newKeys();
  const std::string routesBefore = run({"ip", "-4", "route", "show", "table", "all"});
  struct Row {
    const char* name;
    const char* address;
    const char* gateway;
    const char* allowedIPs;
    const char* field;
  };
  const Row rows[] = {
      {"lower half of everything", "10.137.0.2", "10.137.0.1", "0.0.0.0/1", "allowedIPs"},
      {"upper half of everything", "10.137.0.2", "128.0.0.1", "128.0.0.0/1", "allowedIPs"},
      {"the LAN's prefix", "10.137.0.2", "10.137.77.1", "10.137.77.0/24", "allowedIPs"},
      {"a network behind the router", "10.137.0.2", "10.137.78.1", "10.137.78.0/24", "allowedIPs"},
      {"a host of loopback's network", "10.137.0.2", "10.137.5.9", "10.137.5.9/32", "allowedIPs"},
      {"a public gateway", "10.137.0.2", "1.1.1.1", "10.137.0.1/32", "gatewayIP"},
      {"the router's own address", "10.137.77.1", "10.137.0.1", "10.137.0.1/32", "address"},
      {"this machine's LAN address", "10.137.77.23", "10.137.0.1", "10.137.0.1/32", "address"},
      {"the cloud's resolver network", "10.137.0.2", "172.31.0.1", "172.31.0.0/24", "allowedIPs"},
      {"a company network", "10.137.0.2", "10.20.5.1", "10.20.5.0/24", "allowedIPs"},
      {"a host past the tunnel network", "10.137.0.2", "10.138.0.1", "10.138.0.1/32", "allowedIPs"},
      {"an address past the tunnel network", "10.138.0.2", "10.137.0.1", "10.137.0.1/32", "address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ask("h", startRequest(self, peer, row.address, row.gateway, 51820, "127.0.0.1", row.allowedIPs)),
              (json{{"id", "START"}, {"ok", false}, {"error", std::string("invalid tunnel configuration: ") + row.field}}));
  }
  EXPECT_EQ(run({"ip", "-4", "route", "show", "table", "all"}), routesBefore);
  EXPECT_FALSE(fs::exists("/run/wireguard")) << "no wireguard-go was started";

  // The app's own shape comes up beside the LAN.
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  json up = ask("h", startRequest(self, peer, "10.137.0.2", "10.137.0.1", 51820));
  EXPECT_EQ(up["ok"], true) << up.dump() << helper->stderrText();
}

TEST_F(HelperTunnelTest, CallerOfAnotherUidIsRefused) {
  auto helper = startHelper("h");
  std::vector<std::pair<std::string, std::string>> env = {{"TESSAL_HELPER_SOCKET", socket("h")}};

  // Closed before its request is read: no reply at all.
  auto other = tt::runProgram({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                               TESSAL_HELPER_BIN, "status"},
                              dir_.path(), env);
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(other.err.starts_with("helper not reachable: ")) << other.err;
  EXPECT_EQ(other.out, "");
  json denied = auditRecords("h").back();
  denied.erase("ts");
  denied.erase("pid");
  EXPECT_EQ(denied, (json{{"event", "denied"}, {"uid", 65534}, {"reason", "untrusted caller"}, {"count", 1}}));

  // Root is on the list: the status prints with its keys in order.
  auto root = tt::runProgram({TESSAL_HELPER_BIN, "status"}, dir_.path(), env);
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_TRUE(std::regex_search(root.out, std::regex(R"(^\{\n  "agentRunning": false,\n  "containerCount": 0,\n)"
                                                     R"(  "helperVersion": "0.0.1",\n  "pid": \d+,\n)"
                                                     R"(  "protocolVersion": 1,\n  "runningAsRoot": true,)")))
      << root.out;

  // A list that others may write allows nobody, root included.
  ::chmod(callers().c_str(), 0666);
  EXPECT_TRUE(tt::runProgram({TESSAL_HELPER_BIN, "status"}, dir_.path(), env).err.starts_with("helper not reachable: "));
  EXPECT_EQ(auditRecords("h").back()["uid"], 0);
}

TEST_F(HelperTunnelTest, IdleConnectionsOfAnotherUidHoldUpNobody) {
  auto helper = startHelper("h");
  IdleConnections idle(socket("h"));
  ASSERT_TRUE(idle.opened()) << "uid " << kOtherUid << " could not connect " << IdleConnections::kCount << " times";

  // Answered within less than the 5 s a silent connection may keep a worker.
  auto reply = tessal::helperkit::UnixSocketClient::send(socket("h"), R"({"id":"Q","method":"tunnelStatus"})", 4s);
  ASSERT_TRUE(reply) << reply.error().description() << helper->stderrText();
  EXPECT_EQ(json::parse(*reply), (json{{"id", "Q"}, {"ok", true}, {"tunnel", {{"up", false}}}}));
  EXPECT_TRUE(idle.allClosedByTheServer());

  // One record for the burst, not one per connection.
  json denials = json::array();
  for (json record : auditRecords("h")) {
    if (record["event"] != "denied") continue;
    record.erase("ts");
    record.erase("pid");
    denials.push_back(record);
  }
  EXPECT_EQ(denials, json::array({{{"event", "denied"}, {"uid", 65534}, {"reason", "untrusted caller"}, {"count", 1}}}));
}

TEST_F(HelperTunnelTest, TheTunnelBelongsToTheUidThatStartedIt) {
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun for wireguard-go";
  tt::writeText(callers(), "0\n65534\n");
  auto helper = startHelper("h");
  WgKeys self = newKeys(), peer = newKeys(), theirs = newKeys();
  ASSERT_EQ(ask("h", startRequest(self, peer, "10.137.0.2", "10.137.0.1", 51820))["ok"], true)
      << helper->stderrText();

  // Another allowed user can neither read it, nor stop it, nor replace it;
  // the refusal names the holder.
  const std::string kHeldByRoot = "tunnel belongs to another user: root (uid 0)";
  const json foreign[] = {{{"id", "Q"}, {"method", "tunnelStatus"}},
                          {{"id", "X"}, {"method", "tunnelStop"}},
                          startRequest(theirs, peer, "10.139.0.2", "10.139.0.1", 51820)};
  for (const json& request : foreign) {
    SCOPED_TRACE(request["method"].get<std::string>());
    EXPECT_EQ(askAsOtherUid("h", request),
              (json{{"id", request["id"]}, {"ok", false}, {"error", kHeldByRoot}}));
  }
  json mine = ask("h", {{"id", "Q"}, {"method", "tunnelStatus"}});
  EXPECT_EQ(mine["tunnel"]["up"], true) << mine.dump();
  EXPECT_EQ(mine["tunnel"]["interface"], "tessal0");
  EXPECT_EQ(tessal::trimSpace(run({"wg", "show", "tessal0", "private-key"})), self.privateKey);
  json refusals = json::array();
  for (json record : auditRecords("h")) {
    if (record["uid"] != kOtherUid) continue;
    refusals.push_back(json::array({record["event"], record["method"], record.value("err", "")}));
  }
  EXPECT_EQ(refusals, json::array({{"error", "tunnelStop", kHeldByRoot}, {"error", "tunnelStart", kHeldByRoot}}));

  // Stopped, it is nobody's any more.
  EXPECT_EQ(ask("h", {{"id", "X"}, {"method", "tunnelStop"}})["ok"], true);
  EXPECT_EQ(askAsOtherUid("h", {{"id", "Q"}, {"method", "tunnelStatus"}}),
            (json{{"id", "Q"}, {"ok", true}, {"tunnel", {{"up", false}}}}));
}

TEST_F(HelperTunnelTest, StatusRunAsRootAsksTheRootSocket) {
  // /var/run is this test's own /run; nothing answers in /tmp.
  auto helper = launchHelper("/var/run/tessal-helper.sock",
                             {{"TESSAL_HELPER_AUDIT_LOG", audit("h").string()},
                              {"TESSAL_HELPER_CALLERS", callers().string()},
                              {"TESSAL_HELPER_SOCKET", std::nullopt}},
                             false);
  auto status = tt::runProgram({TESSAL_HELPER_BIN, "status"}, dir_.path());
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(json::parse(status.out)["runningAsRoot"], true);
}

TEST_F(HelperTunnelTest, AsAnOrdinaryUserTheSocketIsPrivateAndUnchecked) {
  fs::create_directory(dir_.path() / "user");
  ASSERT_EQ(::chown((dir_.path() / "user").c_str(), 65534, 65534), 0);
  const std::string name = "user/h";
  auto helper = startHelper(name, true);
  struct stat st {};
  ASSERT_EQ(::stat(socket(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);

  json status = ask(name, {{"id", "S"}, {"method", "systemStatus"}});
  EXPECT_EQ(status["ok"], true) << status.dump();
  EXPECT_EQ(status["status"]["runningAsRoot"], false);
  EXPECT_EQ(auditRecords(name).front()["enforceCaller"], false);
}

TEST(HelperCommandLine, UsageAndUnreachableHelper) {
  tt::TempDir dir;
  auto usage = tt::runProgram({TESSAL_HELPER_BIN, "Serve"}, dir.path());
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "usage: tessal-helper [serve|status]\n");
  EXPECT_EQ(tt::runProgram({TESSAL_HELPER_BIN, ""}, dir.path()).status, 2);

  std::string missing = (dir.path() / "none.sock").string();
  auto status = tt::runProgram({TESSAL_HELPER_BIN, "status", "ignored"}, dir.path(), {{"TESSAL_HELPER_SOCKET", missing}});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "helper not reachable: connect failed: No such file or directory (2)\n");
}

}  // namespace
