#include "Platform/firewall.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/process.h"
#include "common/unique_fd.h"
#include "tests/support/app/probe_here.h"
#include "tests/support/program_runner.h"

namespace tessal::app {

void PrintTo(const FirewallStep& step, std::ostream* out) {
  *out << "{" << step.text.toStdString() << " | " << step.command.toStdString() << " | "
       << step.keepText.toStdString() << " | " << step.keepLine.toStdString() << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::probeHere;
using testsupport::writeText;

// A tree of /etc and /proc holding what each firewall leaves; the first
// that runs wins, in the order a frontend before the rules it writes.
TEST(FirewallTest, TheFirewallIsKnownByWhatItLeavesOnThisComputer) {
  auto process = [](const char* name) {
    return [=](const fs::path& root) {
      fs::create_directories(root / "proc/4242");
      writeText(root / "proc/4242/comm", std::string(name) + "\n");
    };
  };
  auto file = [](const char* relative, const char* text) {
    return [=](const fs::path& root) {
      fs::create_directories((root / relative).parent_path());
      writeText(root / relative, text);
    };
  };
  auto ufw = file("etc/ufw/ufw.conf", "# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n");
  auto nft = file("etc/systemd/system/sysinit.target.wants/nftables.service", "");
  struct Row {
    const char* name;
    std::vector<std::function<void(const fs::path&)>> make;
    Firewall found;
  } rows[] = {
      {"nothing", {}, Firewall::unknown},
      {"firewalld's process", {process("firewalld"), ufw}, Firewall::firewalld},
      {"another process", {process("firewall-applet")}, Firewall::unknown},
      {"ufw enabled, beside nftables' service", {ufw, nft}, Firewall::ufw},
      {"ufw installed, not enabled", {file("etc/ufw/ufw.conf", "ENABLED=no\n")}, Firewall::unknown},
      {"nftables' service enabled", {nft, file("etc/nftables.conf", "flush ruleset\n")}, Firewall::nftables},
      {"nftables' rules only, the service not enabled", {file("etc/nftables.conf", "flush ruleset\n")},
       Firewall::unknown},
      {"iptables' saved rules loaded at boot",
       {file("etc/systemd/system/multi-user.target.wants/netfilter-persistent.service", "")}, Firewall::iptables},
  };
  for (const Row& row : rows) {
    testsupport::TempDir root;
    for (const auto& make : row.make) make(root.path());
    EXPECT_EQ(runningFirewall(root.path()), row.found) << row.name;
  }
}

// Where the iptables command leads, as Debian's alternatives link it: the
// program at the end of the chain names the back end `iptables -V` reports.
TEST(FirewallTest, TheIptablesBackEndIsWhereTheCommandLeads) {
  using Links = std::vector<std::pair<const char*, const char*>>;  // link, its target
  const Links legacy = {{"usr/sbin/iptables", "/etc/alternatives/iptables"},
                        {"etc/alternatives/iptables", "/usr/sbin/iptables-legacy"},
                        {"usr/sbin/iptables-legacy", "xtables-legacy-multi"}};
  const Links nft = {{"usr/sbin/iptables", "/etc/alternatives/iptables"},
                     {"etc/alternatives/iptables", "/usr/sbin/iptables-nft"},
                     {"usr/sbin/iptables-nft", "xtables-nft-multi"}};
  struct Row {
    const char* name;
    Links links;
    IptablesBackend found;
  } rows[] = {
      {"no iptables", {}, IptablesBackend::nftables},
      {"Debian's alternative set to legacy", legacy, IptablesBackend::legacy},
      {"Debian's alternative set to nf_tables", nft, IptablesBackend::nftables},
      {"straight to the legacy program, in /sbin", {{"sbin/iptables", "xtables-legacy-multi"}},
       IptablesBackend::legacy},
      {"a loop", {{"usr/sbin/iptables", "iptables-x"}, {"usr/sbin/iptables-x", "iptables"}}, IptablesBackend::nftables},
  };
  for (const Row& row : rows) {
    testsupport::TempDir root;
    for (const auto& [link, target] : row.links) {
      fs::create_directories((root.path() / link).parent_path());
      fs::create_symlink(target, root.path() / link);
    }
    EXPECT_EQ(iptablesBackend(root.path()), row.found) << row.name;
  }
}

// On this computer: what `iptables -V` says.
TEST(FirewallTest, TheIptablesBackEndIsTheOneIptablesNamesHere) {
  auto said = runProcess({"/usr/sbin/iptables", "-V"}, {.timeout = 20s, .combineOutput = true});
  if (!said || said->exitCode != 0) GTEST_SKIP() << "no iptables here";
  ASSERT_TRUE(said->output.find("(legacy)") != std::string::npos ||
              said->output.find("(nf_tables)") != std::string::npos)
      << said->output;
  const bool legacy = said->output.find("(legacy)") != std::string::npos;
  EXPECT_EQ(iptablesBackend(), legacy ? IptablesBackend::legacy : IptablesBackend::nftables) << said->output;
}

const QString kOutput = "Docker's rules send these connections on to the proxy's container: they leave through an "
                        "output chain, and the answers come back through an input chain as an established connection.";
const QString kFindBridge = "An administrator finds what drops them by running this as root and looking for a rule or "
                            "policy of an output chain that drops TCP to the proxy's container's address, port 8443 "
                            "(nft list ruleset shows that address after \"dnat to\" in Docker's rule for port 8443):";
// Where iptables is legacy, nftables lists nothing of Docker's.
const QString kFindBridgeLegacy =
    "An administrator finds what drops them by running this as root and looking for a rule or policy of an output "
    "chain that drops TCP to the proxy's container's address, port 8443 (iptables-save shows that address after "
    "\"--to-destination\" in Docker's rule for port 8443):";
const QString kKeep = "To keep it, an administrator adds this line to /etc/iptables/rules.v4, in its *filter section "
                      "before that section's COMMIT:";
const QString kBridgeRule = "-I OUTPUT -p tcp -m conntrack --ctorigdst 172.17.0.1 --ctorigdstport 8443 -j ACCEPT";

// The bridge's step lists the rules where the firewall keeps them and says
// what to look for on the output path; ufw and firewalld let it out, so the
// rule is outside theirs; iptables' alone gets a rule, one that names the
// connection's own destination, as a command and as the file's own line.
// With legacy iptables, its rules list through iptables-save alone.
TEST(FirewallTest, TheBridgesStepLooksAtTheOutputPath) {
  const QString outside = " whose rules let these connections out: it accepts all that leaves through the loopback "
                          "interface, as these do, before any rule of its own. So a rule outside ";
  const QString firewalld = "This computer runs firewalld," + outside + "firewalld's drops them. " + kOutput + ' ';
  const QString ufw = "This computer runs ufw," + outside + "ufw's drops them. " + kOutput + ' ';
  const QString nftablesConf = "This computer loads its firewall rules from /etc/nftables.conf. " + kOutput + ' ';
  const FirewallStep rule{"This computer loads its firewall rules from /etc/iptables/rules.v4. " + kOutput +
                              " An administrator lets them out by running this as root, which holds until the next "
                              "boot:",
                          "iptables " + kBridgeRule, kKeep, kBridgeRule};
  using enum IptablesBackend;
  struct Row {
    Firewall firewall;
    IptablesBackend backend;
    FirewallStep step;
  } rows[] = {
      {Firewall::firewalld, nftables, {firewalld + kFindBridge, "nft list ruleset"}},
      {Firewall::ufw, nftables, {ufw + kFindBridge, "nft list ruleset"}},
      {Firewall::nftables, nftables, {nftablesConf + kFindBridge, "nft list ruleset"}},
      {Firewall::iptables, nftables, rule},
      {Firewall::unknown, nftables, {kOutput + ' ' + kFindBridge, "nft list ruleset"}},
      {Firewall::firewalld, legacy, {firewalld + kFindBridgeLegacy, "iptables-save; nft list ruleset"}},
      {Firewall::ufw, legacy, {ufw + kFindBridgeLegacy, "iptables-save"}},
      {Firewall::nftables, legacy, {nftablesConf + kFindBridgeLegacy, "iptables-save; nft list ruleset"}},
      {Firewall::iptables, legacy, rule},
      {Firewall::unknown, legacy, {kOutput + ' ' + kFindBridgeLegacy, "iptables-save"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(bridgeStep(row.firewall, row.backend, "172.17.0.1", 8443), row.step)
        << static_cast<int>(row.firewall) << " " << static_cast<int>(row.backend);
  }
  // An IPv6 bridge: iptables' rule would not take it; its listing shows
  // Docker's rule in its own words.
  const FirewallStep v6 = bridgeStep(Firewall::iptables, nftables, "fd00::1", 8443);
  EXPECT_EQ(v6.command, "iptables-save");
  EXPECT_EQ(v6.keepLine, "");
  EXPECT_TRUE(v6.text.endsWith("(iptables-save shows that address after \"--to-destination\" in Docker's rule for "
                               "port 8443):"))
      << v6.text.toStdString();
}

// What the lease file holds goes into a command only as an IP address that
// is neither loopback nor "any", in its own canonical form; otherwise no
// firewall gets a command at all.
TEST(FirewallTest, ABridgeAddressThatIsNoAddressGetsNoCommand) {
  const char* refused[] = {"",
                           "172.17.0.1' && touch /tmp/owned && echo '",
                           "172.17.0.1 && touch /tmp/owned",
                           "$(touch /tmp/owned)",
                           "bridge.localhost",
                           "127.0.0.1",
                           "::1",
                           "0.0.0.0",
                           "::"};
  for (Firewall firewall :
       {Firewall::firewalld, Firewall::ufw, Firewall::nftables, Firewall::iptables, Firewall::unknown}) {
    for (const char* address : refused) {
      const FirewallStep step = bridgeStep(firewall, IptablesBackend::nftables, address, 8443);
      EXPECT_EQ(step.command, "") << static_cast<int>(firewall) << " " << address;
      EXPECT_EQ(step.keepLine, "") << static_cast<int>(firewall) << " " << address;
      EXPECT_TRUE(step.text.contains(
          "An administrator looks for a rule or policy of an output chain that drops TCP to the proxy's container's "
          "address, port 8443 (as root, "))
          << step.text.toStdString();
    }
  }
}

// The tunnel's UDP: a rule only for the endpoint's own address (never the
// port to every destination), else the listing.
TEST(FirewallTest, TheTunnelsStepNamesTheEndpointsAddressWhereItIsOne) {
  const QString find = "An administrator finds what drops it by running this as root and looking for a rule or "
                       "policy of an output chain that drops it:";
  using enum IptablesBackend;
  struct Row {
    const char* name;
    Firewall firewall;
    QString endpoint;
    int port;
    FirewallStep step;
    IptablesBackend backend = nftables;
  } rows[] = {
      {"iptables, an address", Firewall::iptables, "203.0.113.7", 51820,
       {"This computer loads its firewall rules from /etc/iptables/rules.v4. An administrator lets it out by running "
        "this as root, which holds until the next boot:",
        "iptables -I OUTPUT -p udp -d 203.0.113.7 --dport 51820 -j ACCEPT", kKeep,
        "-I OUTPUT -p udp -d 203.0.113.7 --dport 51820 -j ACCEPT"}},
      {"iptables, a name", Firewall::iptables, "wg.cloud.localhost", 51820,
       {"This computer loads its firewall rules from /etc/iptables/rules.v4. " + find, "iptables-save"}},
      {"iptables, a word for the shell", Firewall::iptables, "203.0.113.7;reboot", 51820,
       {"This computer loads its firewall rules from /etc/iptables/rules.v4. " + find, "iptables-save"}},
      {"iptables, no port", Firewall::iptables, "203.0.113.7", 0,
       {"This computer loads its firewall rules from /etc/iptables/rules.v4. " + find, "iptables-save"}},
      {"ufw", Firewall::ufw, "203.0.113.7", 51820, {"This computer runs ufw. " + find, "iptables-save"}},
      {"firewalld", Firewall::firewalld, "203.0.113.7", 51820,
       {"This computer runs firewalld. " + find, "nft list ruleset"}},
      {"nftables", Firewall::nftables, "203.0.113.7", 51820,
       {"This computer loads its firewall rules from /etc/nftables.conf. " + find, "nft list ruleset"}},
      {"unknown", Firewall::unknown, "203.0.113.7", 51820, {find, "nft list ruleset"}},
      // Legacy iptables' rules list through iptables-save alone.
      {"unknown, legacy iptables", Firewall::unknown, "203.0.113.7", 51820, {find, "iptables-save"}, legacy},
      {"firewalld, legacy iptables", Firewall::firewalld, "203.0.113.7", 51820,
       {"This computer runs firewalld. " + find, "iptables-save; nft list ruleset"}, legacy},
      {"iptables, an address, legacy", Firewall::iptables, "203.0.113.7", 51820,
       {"This computer loads its firewall rules from /etc/iptables/rules.v4. An administrator lets it out by running "
        "this as root, which holds until the next boot:",
        "iptables -I OUTPUT -p udp -d 203.0.113.7 --dport 51820 -j ACCEPT", kKeep,
        "-I OUTPUT -p udp -d 203.0.113.7 --dport 51820 -j ACCEPT"},
       legacy},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tunnelStep(row.firewall, row.backend, row.endpoint, row.port), row.step) << row.name;
  }
}

// What a command said, or "" when it succeeded; it runs in the calling
// thread's network namespace.
std::string failureOf(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt) {
  auto done = runProcess(argv, {.timeout = 20s, .combineOutput = true, .input = std::move(input)});
  if (!done) return done.error().message();
  return done->exitCode == 0 ? "" : argv[0] + ": " + done->output;
}

// Docker's rules for the proxy published on the bridge's address alone,
// as dockerd --userland-proxy=false writes them (host port = the
// container's).
constexpr const char* kDockerRules = R"(*nat
:DOCKER - [0:0]
-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER
-A OUTPUT ! -d 127.0.0.0/8 -m addrtype --dst-type LOCAL -j DOCKER
-A POSTROUTING -s 172.17.0.0/16 ! -o docker0 -j MASQUERADE
-A POSTROUTING -s 172.17.0.2/32 -d 172.17.0.2/32 -p tcp -m tcp --dport 8443 -j MASQUERADE
-A DOCKER -i docker0 -j RETURN
-A DOCKER -d 172.17.0.1/32 ! -i docker0 -p tcp -m tcp --dport 8443 -j DNAT --to-destination 172.17.0.2:8443
COMMIT
*filter
:FORWARD DROP [0:0]
:DOCKER - [0:0]
:DOCKER-USER - [0:0]
-A FORWARD -j DOCKER-USER
-A FORWARD -o docker0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A FORWARD -o docker0 -j DOCKER
-A FORWARD -i docker0 ! -o docker0 -j ACCEPT
-A FORWARD -i docker0 -o docker0 -j ACCEPT
-A DOCKER -d 172.17.0.2/32 ! -i docker0 -o docker0 -p tcp -m tcp --dport 8443 -j ACCEPT
-A DOCKER-USER -j RETURN
COMMIT
)";

// An administrator's rules.v4 that lets out only what goes to loopback's
// addresses, DNS, the web and answers. (A rule accepting all that leaves
// through lo would let the probe out: the output chain sees the interface
// it was routed to before Docker's rewrite.)
constexpr const char* kStrictRules = R"(*filter
:INPUT DROP [0:0]
:OUTPUT DROP [0:0]
-A INPUT -i lo -j ACCEPT
-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A OUTPUT -d 127.0.0.0/8 -j ACCEPT
-A OUTPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A OUTPUT -p udp --dport 53 -j ACCEPT
-A OUTPUT -p tcp -m multiport --dports 80,443 -j ACCEPT
COMMIT
)";

// The proxy's container: a namespace of its own on the far end of a veth
// pair, at 172.17.0.2, listening on TCP 8443 and UDP 51820 (which stands in
// for the tunnel's server). Its sockets keep the namespace once its thread
// has gone.
struct Container {
  UniqueFd tcp;
  UniqueFd udp;
  std::string failure;
};

UniqueFd boundSocket(int type, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  if (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0) return {};
  return fd;
}

// Called in the computer's namespace, which holds docker0 and the veth pair.
Container startContainer() {
  Container container;
  std::promise<pid_t> tid;
  std::promise<void> moved;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      container.failure = std::string("unshare: ") + std::strerror(errno);
      tid.set_value(-1);
      return;
    }
    tid.set_value(::gettid());
    moved.get_future().wait();
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "172.17.0.2/16", "dev", "eth0"}, {"ip", "link", "set", "eth0", "up"}}) {
      if (container.failure = failureOf(argv); !container.failure.empty()) return;
    }
    container.tcp = boundSocket(SOCK_STREAM, 8443);
    container.udp = boundSocket(SOCK_DGRAM, 51820);
    if (!container.tcp || !container.udp) container.failure = std::string("sockets: ") + std::strerror(errno);
  });
  const pid_t inner = tid.get_future().get();
  if (inner > 0) {
    container.failure = failureOf({"ip", "link", "set", "eth0", "netns", std::to_string(inner)});
  }
  moved.set_value();
  inside.join();
  return container;
}

// A datagram from this namespace to the container's UDP port: whether it
// arrived there within the wait.
bool datagramArrives(const Container& container, std::chrono::milliseconds wait) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(51820);
  ::inet_pton(AF_INET, "172.17.0.2", &to.sin_addr);
  // A dropped datagram fails at once (EPERM); that is the outcome looked at.
  (void)::sendto(fd.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd ready{container.udp.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte;
  return ::recv(container.udp.get(), &byte, 1, 0) == 1;
}

// The proof of each command that changes rules: a computer in a namespace
// with Docker's NAT and an administrator's rules that let out only loopback
// and answers. The app's probe of the bridge and the tunnel's UDP are
// dropped until the step's own command runs, and pass after it; and after
// a boot that loads rules.v4 holding the step's lines.
void proveTheCommands(std::string& skipped) {
  if (::unshare(CLONE_NEWNET) != 0) {
    skipped = std::string("no network namespace: ") + std::strerror(errno);
    return;
  }
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "add", "docker0", "type", "bridge"},
           {"ip", "addr", "add", "172.17.0.1/16", "dev", "docker0"},
           {"ip", "link", "set", "docker0", "up"},
           {"ip", "link", "add", "veth-proxy", "type", "veth", "peer", "name", "eth0"},
           {"ip", "link", "set", "veth-proxy", "master", "docker0", "up"}}) {
    if (skipped = failureOf(argv); !skipped.empty()) return;
  }
  const Container container = startContainer();
  ASSERT_EQ(container.failure, "");
  ASSERT_EQ(failureOf({"iptables-restore", "--noflush"}, kDockerRules), "");
  // Docker's NAT alone brings the probe to the container, once the link is up.
  bool answered = false;
  for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
    answered = probeHere("172.17.0.1", 8443, 200ms) == ProbeResult::reachable;
  }
  ASSERT_TRUE(answered) << "the probe never reached the container through Docker's NAT";
  ASSERT_EQ(failureOf({"iptables-restore", "--noflush"}, kStrictRules), "");

  EXPECT_EQ(probeHere("172.17.0.1", 8443, 500ms), ProbeResult::blocked);
  const QString bridge = bridgeStep(Firewall::iptables, IptablesBackend::nftables, "172.17.0.1", 8443).command;
  ASSERT_EQ(failureOf({"sh", "-c", bridge.toStdString()}), "");
  EXPECT_EQ(probeHere("172.17.0.1", 8443, 5s), ProbeResult::reachable) << bridge.toStdString();

  EXPECT_FALSE(datagramArrives(container, 300ms));
  const QString tunnel = tunnelStep(Firewall::iptables, IptablesBackend::nftables, "172.17.0.2", 51820).command;
  ASSERT_EQ(failureOf({"sh", "-c", tunnel.toStdString()}), "");
  EXPECT_TRUE(datagramArrives(container, 5s)) << tunnel.toStdString();

  // The next boot: netfilter-persistent loads rules.v4 with the steps' lines
  // where they say, into tables that hold nothing, and Docker adds its own.
  std::string rulesV4 = kStrictRules;
  const std::string lines = bridgeStep(Firewall::iptables, IptablesBackend::nftables, "172.17.0.1", 8443).keepLine.toStdString() + "\n" +
                            tunnelStep(Firewall::iptables, IptablesBackend::nftables, "172.17.0.2", 51820).keepLine.toStdString() + "\n";
  rulesV4.insert(rulesV4.find("COMMIT", rulesV4.find("*filter")), lines);
  for (const char* table : {"nat", "filter"}) {
    ASSERT_EQ(failureOf({"iptables", "-t", table, "-F"}), "");
    ASSERT_EQ(failureOf({"iptables", "-t", table, "-X"}), "");
  }
  ASSERT_EQ(failureOf({"iptables-restore"}, rulesV4), "") << rulesV4;
  ASSERT_EQ(failureOf({"iptables-restore", "--noflush"}, kDockerRules), "");
  EXPECT_EQ(probeHere("172.17.0.1", 8443, 5s), ProbeResult::reachable) << rulesV4;
  EXPECT_TRUE(datagramArrives(container, 5s)) << rulesV4;
}

TEST(FirewallTest, EachCommandThatChangesRulesLetsThroughWhatWasDropped) {
  std::string skipped;
  std::thread computer([&] { proveTheCommands(skipped); });
  computer.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// With legacy iptables Docker's rules are in its tables, which nftables
// does not list: the bridge's step lists them through iptables-save (the
// legacy one there, as Debian's alternative makes it), whose Docker rule
// for the port shows the container's address after "--to-destination", as
// its text says.
void listLegacyRules(const fs::path& bin, std::string& skipped, std::string& listed) {
  if (::unshare(CLONE_NEWNET) != 0) {
    skipped = std::string("no network namespace: ") + std::strerror(errno);
    return;
  }
  if (skipped = failureOf({"iptables-legacy-restore"}, kDockerRules); !skipped.empty()) return;
  const FirewallStep step = bridgeStep(Firewall::unknown, IptablesBackend::legacy, "172.17.0.1", 8443);
  ASSERT_TRUE(step.text.contains("iptables-save shows that address after \"--to-destination\" in Docker's rule for "
                                 "port 8443"))
      << step.text.toStdString();
  const char* path = std::getenv("PATH");
  auto ran = runProcess({"sh", "-c", step.command.toStdString()},
                        {.timeout = 20s, .env = {{"PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}}});
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->exitCode, 0) << ran->output;
  listed = ran->output;
}

TEST(FirewallTest, WithLegacyIptablesTheBridgesListingShowsDockersRule) {
  testsupport::TempDir bin;
  fs::create_symlink("/usr/sbin/iptables-legacy-save", bin.path() / "iptables-save");
  std::string skipped, listed;
  std::thread computer([&] { listLegacyRules(bin.path(), skipped, listed); });
  computer.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_NE(listed.find("--dport 8443 -j DNAT --to-destination 172.17.0.2:8443"), std::string::npos) << listed;
}

}  // namespace
}  // namespace tessal::app
