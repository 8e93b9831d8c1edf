/*
 * Table-driven tests of the status derivations the app's views read: the hosting verdict, the
 * broken parts offered a restart, the menu bar status and install gate, the tunnel's link and
 * note, storage fraction and pressure, domain groupings, traffic figures and the diagnostic
 * report. Most rows start from allUp(), a snapshot with every part running, and change only the
 * fields they name through with(), so each expectation shows what those fields alone do. The later
 * tests build an AppState through AppStateFixture, with its fake engine, scheduler and page
 * opener, and check that the same derivations are reread on each call and exposed as properties.
 * Two tests fork a child that becomes user nobody, so they skip unless run as root.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "AppState/app_state.h"
#include "Platform/docker_engine.h"
#include "Platform/volume_space.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/scripted_engine.h"
#include "tests/support/child_exit.h"
#include "tests/support/refused_engine.h"

namespace tessal::app {
namespace {

using testing::AppStateFixture;
using testing::ScriptedEngine;
using testing::useEngine;
using Mutation = std::function<void(StatusSnapshot&)>;

// A fixed enrollment. Its device name and id reappear in the diagnostic report, and its server
// endpoint and port appear in the firewall advice of the silent-tunnel verdict rows.
MacEnrollment enrollment() {
  return {"dev-1", "Studio", std::string(44, 'A'), "10.137.0.7", "server-key", "wg.cloud.localhost", 51820};
}

// The row id gets a "row-" prefix, so it differs from instanceId. openInstanceWithId and
// domainsBoundToInstance look an app up by this row id, while domains bind to instanceId. A
// desired state of "error" makes a failing template in the verdict rows.
HostingInstance instance(std::string instanceId, std::string templateId, std::string desired = "running") {
  HostingInstance i;
  i.id = "row-" + instanceId;
  i.instanceId = std::move(instanceId);
  i.templateId = std::move(templateId);
  i.desiredState = std::move(desired);
  i.observedState = "installed";
  return i;
}

// An enrolled, set-up device with every part of hosting up.
StatusSnapshot allUp() {
  // Fields left unset keep StatusSnapshot's defaults. The empty snapshot's report further down
  // shows that online defaults to true, so the offline rows must set it false.
  StatusSnapshot s;
  s.actAsDevice = true;
  s.enrollment = enrollment();
  s.userKeyPinned = true;
  s.runState = RunState::serving;
  s.agentState = {AgentManager::State::running, ""};
  s.tunnelUp = true;
  s.tunnelLink = TunnelLink::connected;
  s.ingressUp = true;
  s.ingressHTTPUp = true;
  s.vmState = {VMManager::State::running, ""};
  return s;
}

// Each call starts from a fresh allUp(), so no row's changes reach the next row.
StatusSnapshot with(Mutation change) {
  auto s = allUp();
  change(s);
  return s;
}

// The reason in parentheses is what the report prints after the state name. The stopped states
// carry an empty reason and print no parentheses.
const AgentManager::State agentFailed{AgentManager::State::failed, "exit 1"};
const AgentManager::State agentStopped{AgentManager::State::stopped, ""};
const VMManager::State vmFailed{VMManager::State::failed, "no kernel"};
const VMManager::State vmStarting{VMManager::State::starting, ""};
// The runner ended because this user cannot use the engine, for this reason.
VMManager::State vmRefused(EngineAccess why) {
  // The current engine user is captured when this is called. Inside the forked child, after the
  // user changes, it therefore records nobody's identity, groups and socket.
  return {VMManager::State::failed, "the cause", why, currentEngineUser()};
}

// Rows are in priority order. Many rows also set the condition of a later row, for example an
// expired session together with a failed agent, to prove that the earlier row wins.
TEST(DerivedStatusTest, VerdictTakesTheFirstMatchingRow) {
  using enum VerdictTone;
  // A refused user is this process's: with no socket to read, the group
  // decides, whatever this machine's own socket is.
  testing::ScopedEnv noSocket("TESSAL_VM_ENGINE_SOCKET", "/nonexistent/docker.sock");
  // The title shared by every row that needs the user's action.
  const std::string attention = "Needs attention";
  // A row's name goes to SCOPED_TRACE so a failing expectation names its row. want is compared
  // whole: title, detail, tone and any commands.
  struct Row {
    const char* name;
    Mutation change;
    HostingVerdict want;
  } rows[] = {
      {"expired session before everything",
       [](auto& s) {
         // All three expired-session rows share the title. The run state picks the detail: paused
         // says the apps are paused, serving says they keep running, and error with a stopped
         // agent says hosting waits for sign-in.
         s.sessionExpired = true;
         s.runState = RunState::paused;
         s.isOnline = false;
         s.agentState = agentFailed;
       },
       {"Sign in again", "Your apps are paused. Sign in again before you resume them.", warning}},
      // The apps and the tunnel go on; what stops is this app's view and a restart.
      {"expired while hosting runs", [](auto& s) { s.sessionExpired = true; },
       {"Sign in again",
        "Your apps keep running. Until you sign in, Tessal can't refresh what it shows here or restart hosting if it "
        "stops.",
        warning}},
      {"expired before hosting started",
       [](auto& s) {
         s.sessionExpired = true;
         s.runState = RunState::error;
         s.agentState = agentStopped;
       },
       {"Sign in again",
        "Hosting can't start until you sign in. This computer stays set up, so hosting starts as soon as you do.",
        warning}},
      {"paused even with a failed agent",
       [](auto& s) {
         // Paused outranks both the failed agent and the lost connection, and the tone is neutral
         // rather than a warning.
         s.runState = RunState::paused;
         s.agentState = agentFailed;
         s.isOnline = false;
       },
       {"Paused", "Your apps are paused. Resume to bring them back online.", neutral}},
      {"offline",
       [](auto& s) {
         // Offline needs networkUp false as well. With the network up and only isOnline false, the
         // next row blames the service instead. localNetworkBlocked is set here too, yet offline
         // still wins.
         s.isOnline = false;
         s.networkUp = false;
         s.localNetworkBlocked = true;
       },
       {"Offline", "This computer has no internet, so your apps aren't reachable right now.", warning}},
      // The check asks Tessal's service: on a working network, only that is known.
      {"the service silent on a working network", [](auto& s) { s.isOnline = false; },
       {"Can't reach Tessal",
        "This computer's network is up, but Tessal's service can't be reached right now. Tessal keeps trying.",
        warning}},
      {"local network before an orphan",
       [](auto& s) {
         // A blocked local network outranks a leftover engine connection from a previous session.
         s.localNetworkBlocked = true;
         s.vmOrphanConflict = true;
       },
       {attention,
"Connections to Docker's bridge get no answer on the local network — a firewall rule probably drops them.",
        warning}},
      {"orphan before broken parts",
       [](auto& s) {
         // The leftover connection outranks the failed VM state it causes.
         s.vmOrphanConflict = true;
         s.vmState = vmFailed;
       },
       {attention,
        "Tessal's connection to the engine from a previous session (TessalVM) is still running, so a fresh one can't start. Stop it and retry.",
        warning}},
      // No connection was lost: the cause, with the one command that helps.
      {"engine not installed, before a broken agent",
       [](auto& s) {
         // Each refusal verdict carries a fourth field, the command for an administrator, and the
         // tone is bad. Not installed outranks the failed agent.
         s.vmState = vmRefused(EngineAccess::notInstalled);
         s.agentState = agentFailed;
       },
       {attention, "Docker Engine is not installed. An administrator installs it by running this as root:", bad, "apt-get install docker.io"}},
      {"engine not running", [](auto& s) { s.vmState = vmRefused(EngineAccess::notRunning); },
       {attention, "Docker Engine is not running. An administrator starts it by running this as root:", bad, "systemctl start docker"}},
      {"engine refuses this user", [](auto& s) { s.vmState = vmRefused(EngineAccess::noPermission); },
       {attention, "You may not use Docker: " + currentUserName().toStdString() +
                       " is not in group docker. Group docker gives root's power over this computer. To allow that, "
                       "an administrator runs this as root, and then you log in again (if Docker still refuses, "
                       "restart the computer):",
        bad, "usermod -aG docker -- " + currentUserName().toStdString()}},
      {"first broken part's message",
       [](auto& s) {
         // When the agent and tunnel both fail, the agent's lost-dashboard message comes first.
         // Neither agentError nor tunnelError is shown.
         s.agentState = agentFailed;
         s.tunnelUp = false;
         s.tunnelError = "handshake";
         s.agentError = "not shown";
       },
       {attention, "This computer lost its connection to your dashboard. Changes you make there do not reach it.",
        bad}},
      {"broken tunnel",
       [](auto& s) {
         // A tunnel that is down and confirmed down, with no error text, gets the reconnecting
         // message.
         s.tunnelUp = false;
         s.tunnelConfirmedDown = true;
       },
       {attention,
        "The connection to the Tessal network is down, so your addresses cannot be reached. Tessal keeps trying "
        "to reconnect.",
        bad}},
      {"another user's proxy, though every part runs: whose, and what frees it",
       [](auto& s) {
         // The proxy refusal wins although every part runs. proxyHolder supplies the owner's name.
         // Without a holder the wording blames an earlier set-up, and proxyVolumeOnly switches to
         // the volume-only wording with only the volume command.
         s.proxyRefusal = "container \"tessal-caddy\" belongs to another agent's store";
         s.proxyHolder = "ada";
       },
       {attention,
        "One hosting runs per computer, and ada's Tessal holds the web proxy (Docker container tessal-caddy), so "
        "your addresses cannot be reached. It is freed when that user removes this computer in Tessal, or when an "
        "administrator runs: docker rm -f tessal-caddy; docker volume rm tessal-caddy-data",
        bad}},
      {"a proxy of no user's Tessal",
       [](auto& s) { s.proxyRefusal = "container \"tessal-caddy\" belongs to another agent's store"; },
       {attention,
        "One hosting runs per computer, and an earlier set-up (no user's Tessal now) left its web proxy (Docker "
        "container tessal-caddy and its volume tessal-caddy-data), so your addresses cannot be reached. It is freed "
        "when an administrator runs: docker rm -f tessal-caddy; docker volume rm tessal-caddy-data",
        bad}},
      {"only the proxy's volume left, its holder not found",
       [](auto& s) {
         s.proxyRefusal = "volume \"tessal-caddy-data\" belongs to another agent's store";
         s.proxyVolumeOnly = true;
       },
       {attention,
        "One hosting runs per computer, and a Tessal whose user could not be found left its web proxy's volume "
        "tessal-caddy-data, so your addresses cannot be reached. It is freed when an administrator deletes it, and "
        "with it that set-up's local certificate authority, by running: docker volume rm tessal-caddy-data",
        bad}},
      // Every part runs, yet nothing from the dashboard reaches the agent.
      {"the cloud refuses the agent's link", [](auto& s) { s.cloudLinkRefusal = 401; },
       {attention,
        "The Tessal cloud refuses this computer (HTTP 401), so changes you make in your dashboard do not reach it. "
        "This happens when its device was deleted from the account or belongs to an earlier setup. Choose "
        "\u201cSign out and remove this computer\u201d in Settings, Account, then set this computer up again.",
        bad}},
      // Only a running agent's report counts: a stopped one's is stale.
      {"a refusal the stopped agent reported last",
       [](auto& s) {
         // The refusal code is ignored because the agent is stopped. The stopped agent alone then
         // yields the neutral starting-up verdict.
         s.cloudLinkRefusal = 403;
         s.agentState = agentStopped;
       },
       {"Starting up…", "Your hosting is coming up — this takes a moment after launch.", neutral}},
      // Every part runs, but the agent's link has not reached the cloud for
      // long: not running, whatever else is up.
      {"the agent's link has not reached the cloud for long", [](auto& s) { s.cloudUnreachable = 0; },
       {"Can't reach Tessal",
        "This computer's hosting agent can't reach the Tessal cloud, so changes you make in your dashboard do not "
        "reach it. Tessal keeps trying.",
        warning}},
      {"... with the status its dials get", [](auto& s) { s.cloudUnreachable = 503; },
       {"Can't reach Tessal",
        "This computer's hosting agent can't reach the Tessal cloud (it answers HTTP 503), so changes you make in "
        "your dashboard do not reach it. Tessal keeps trying.",
        warning}},
      {"... after what this computer can fix",
       [](auto& s) {
         // cloudUnreachable 0 means unreachable with no HTTP status, while 503 is quoted in the
         // detail. These rows rank it: a silent tunnel and a cloud refusal come before it, and a
         // failing template comes after it.
         s.cloudUnreachable = 0;
         s.tunnelLink = TunnelLink::silent;
       },
       {attention,
        "The tunnel to the Tessal network gets no answer, so your addresses cannot be reached. A firewall may be "
        "dropping it: allow outgoing UDP to wg.cloud.localhost, port 51820. An administrator finds what drops it by "
        "running this as root and looking for a rule or policy of an output chain that drops it:",
        bad, "nft list ruleset"}},
      {"... a refusal before it",
       [](auto& s) {
         s.cloudUnreachable = 0;
         s.cloudLinkRefusal = 401;
       },
       {attention,
        "The Tessal cloud refuses this computer (HTTP 401), so changes you make in your dashboard do not reach it. "
        "This happens when its device was deleted from the account or belongs to an earlier setup. Choose "
        "\u201cSign out and remove this computer\u201d in Settings, Account, then set this computer up again.",
        bad}},
      {"... and before a failing template",
       [](auto& s) {
         s.cloudUnreachable = 0;
         s.instances = {instance("web", "web", "error")};
       },
       {"Can't reach Tessal",
        "This computer's hosting agent can't reach the Tessal cloud, so changes you make in your dashboard do not "
        "reach it. Tessal keeps trying.",
        warning}},
      {"its own proxy refused its configuration, though every forwarder answers: Caddy's words",
       [](auto& s) { s.proxyFailure = "Error: loading initial config: loading pki app module: provision pki"; },
       {attention,
        "The web proxy (Docker container tessal-caddy) refused its configuration, so your addresses cannot be "
        "reached. If you just installed or changed an app, removing it may bring them back, as Tessal tries again "
        "with each change; otherwise Export logs (Settings, Diagnostics) saves the details for support. Caddy said: "
        "Error: loading initial config: loading pki app module: provision pki",
        bad}},
      {"another user's Tessal's, only the proxy's volume left",
       [](auto& s) {
         // A holder combined with volume-only gives both frees: the holder removing the computer,
         // or the volume command.
         s.proxyRefusal = "volume \"tessal-caddy-data\" belongs to another agent's store";
         s.proxyHolder = "bob";
         s.proxyVolumeOnly = true;
       },
       {attention,
        "One hosting runs per computer, and bob's Tessal left its web proxy's volume tessal-caddy-data, so your "
        "addresses cannot be reached. It is freed when that user removes this computer in Tessal, or when an "
        "administrator deletes it, and with it that set-up's local certificate authority, by running: docker volume "
        "rm tessal-caddy-data",
        bad}},
      {"another user's tunnel, before the parts",
       [](auto& s) {
         // The holder's name is read from the tunnel error. The held tunnel outranks the failed
         // VM, since no restart here frees it.
         s.tunnelUp = false;
         s.tunnelConfirmedDown = true;
         s.tunnelError = "tunnel belongs to another user: ada (uid 1001)";
         s.vmState = vmFailed;
       },
       {attention,
        "One hosting runs per computer, and ada's Tessal holds this computer's connection to the Tessal network, "
        "so your addresses cannot be reached. It is freed when that user pauses hosting or signs out in Tessal "
        "(quitting leaves it up); this computer then connects by itself.",
        bad}},
      {"a tunnel up that gets no answer names the port to allow, and how to find the rule",
       [](auto& s) { s.tunnelLink = TunnelLink::silent; },
       {attention,
        "The tunnel to the Tessal network gets no answer, so your addresses cannot be reached. A firewall may be "
        "dropping it: allow outgoing UDP to wg.cloud.localhost, port 51820. An administrator finds what drops it by "
        "running this as root and looking for a rule or policy of an output chain that drops it:",
        bad, "nft list ruleset"}},
      {"... where iptables is legacy, the listing nftables does not hold",
       [](auto& s) {
         // Only the command changes. A legacy iptables backend lists its rules with iptables-save
         // instead of the nftables listing.
         s.tunnelLink = TunnelLink::silent;
         s.iptables = IptablesBackend::legacy;
       },
       {attention,
        "The tunnel to the Tessal network gets no answer, so your addresses cannot be reached. A firewall may be "
        "dropping it: allow outgoing UDP to wg.cloud.localhost, port 51820. An administrator finds what drops it by "
        "running this as root and looking for a rule or policy of an output chain that drops it:",
        bad, "iptables-save"}},
      {"... and the rule of the firewall this computer runs, for the endpoint's address",
       [](auto& s) {
         // With the iptables firewall, the advice takes the enrollment's endpoint address. It
         // gives a runtime command and then a persistent rule line, which are the fourth and sixth
         // fields with the fifth explaining the second.
         s.tunnelLink = TunnelLink::silent;
         s.firewall = Firewall::iptables;
         s.enrollment->serverEndpoint = "203.0.113.7";
       },
       {attention,
        "The tunnel to the Tessal network gets no answer, so your addresses cannot be reached. A firewall may be "
        "dropping it: allow outgoing UDP to 203.0.113.7, port 51820. This computer loads its firewall rules from "
        "/etc/iptables/rules.v4. An administrator lets it out by running this as root, which holds until the next "
        "boot:",
        bad, "iptables -I OUTPUT -p udp -d 203.0.113.7 --dport 51820 -j ACCEPT",
        "To keep it, an administrator adds this line to /etc/iptables/rules.v4, in its *filter section before that "
        "section's COMMIT:",
        "-I OUTPUT -p udp -d 203.0.113.7 --dport 51820 -j ACCEPT"}},
      {"system error shows the agent's error as it is",
       [](auto& s) {
         // In the error run state, the agent's error is shown verbatim and outranks the ingress
         // error. The next row shows the ingress error used when the agent has none.
         s.runState = RunState::error;
         s.agentError = "agent: token refused";
         s.ingressError = "bind 10.137.0.7:8443: in use";
       },
       {attention, "agent: token refused", bad}},
      {"system error without agent error shows the ingress error",
       [](auto& s) {
         s.runState = RunState::error;
         s.ingressError = "bind 10.137.0.7:8443: in use";
       },
       {attention, "bind 10.137.0.7:8443: in use", bad}},
      {"failed VM of a computer that does not host",
       [](auto& s) {
         // A computer that does not host gets only the generic message for its failed VM.
         s.actAsDevice = false;
         s.vmState = vmFailed;
       },
       {attention, "Something needs a look.", bad}},
      {"failing templates in list order",
       [](auto& s) {
         // Failing templates are named in list order and the healthy one is skipped. An app whose
         // template id differs from its instance id is followed by the template in parentheses.
         // The tone is warning.
         s.instances = {instance("web", "web", "error"), instance("ok", "ok"), instance("blog-x1", "blog", "error")};
       },
       {attention, "web, blog-x1 (blog) need a look.", warning}},
      {"everything up, no templates", [](auto&) {}, {"Everything's running", "0 templates hosted on this computer.", good}},
      {"everything up, one template", [](auto& s) { s.instances = {instance("web", "web")}; },
       {"Everything's running", "1 template hosted on this computer.", good}},
      {"everything up, two templates", [](auto& s) { s.instances = {instance("a", "a"), instance("b", "b")}; },
       {"Everything's running", "2 templates hosted on this computer.", good}},
      {"tunnel still coming up", [](auto& s) { s.tunnelUp = false; },
       {"Starting up…", "Your hosting is coming up — this takes a moment after launch.", neutral}},
      {"tunnel up, no handshake yet", [](auto& s) { s.tunnelLink = TunnelLink::waiting; },
       {"Starting up…", "Your hosting is coming up — this takes a moment after launch.", neutral}},
  };
  // HostingVerdict is compared with ==, so a mismatch in any field fails the row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hostingVerdict(with(row.change)), row.want);
  }
}

// Parts come out in the fixed order agent, tunnel, vm, whatever order the row sets them. The list
// is empty whenever hosting is not expected: not a device, not enrolled, paused or restarting.
TEST(DerivedStatusTest, BrokenPartsInRepairOrder) {
  using enum HostingPart;
  struct Row {
    const char* name;
    Mutation change;
    std::vector<HostingPart> want;
  } rows[] = {
      {"all up", [](auto&) {}, {}},
      {"agent, tunnel and VM together in order",
       [](auto& s) {
         // Set in reverse of the expected order to show the order comes from the derivation.
         s.vmState = vmFailed;
         s.tunnelUp = false;
         s.tunnelConfirmedDown = true;
         s.agentState = agentFailed;
       },
       {agent, tunnel, vm}},
      {"not a device", [](auto& s) { s.actAsDevice = false; s.agentState = agentFailed; }, {}},
      {"not enrolled", [](auto& s) { s.enrollment.reset(); s.agentState = agentFailed; }, {}},
      {"paused", [](auto& s) { s.runState = RunState::paused; s.agentState = agentFailed; }, {}},
      {"restarting", [](auto& s) { s.isRestartingHosting = true; s.vmState = vmFailed; }, {}},
      // A restart helps once the engine is installed or started; none lets a
      // refused user in before a new login.
      {"engine not running", [](auto& s) { s.vmState = vmRefused(EngineAccess::notRunning); }, {vm}},
      {"engine refuses this user", [](auto& s) { s.vmState = vmRefused(EngineAccess::noPermission); }, {}},
      {"stopped agent in an error state",
       [](auto& s) {
         // A stopped agent counts as broken only in the error run state, and not once the session
         // has expired, because signing in comes first.
         s.agentState = agentStopped;
         s.runState = RunState::error;
       },
       {agent}},
      {"stopped agent in an error state with the session expired",
       [](auto& s) {
         s.agentState = agentStopped;
         s.runState = RunState::error;
         s.sessionExpired = true;
       },
       {}},
      {"tunnel down, unconfirmed and without error", [](auto& s) { s.tunnelUp = false; }, {}},
      {"tunnel down with an error",
       [](auto& s) {
         // A down tunnel counts as broken only with an error or a confirmed-down flag. Merely down
         // and silent is still coming up.
         s.tunnelUp = false;
         s.tunnelError = "wireguard-go exited";
       },
       {tunnel}},
      {"tunnel up, waiting for its first handshake", [](auto& s) { s.tunnelLink = TunnelLink::waiting; }, {}},
      {"tunnel up without an answer for long", [](auto& s) { s.tunnelLink = TunnelLink::silent; }, {tunnel}},
      // What another user holds, no restart here can free.
      {"tunnel held by another user",
       [](auto& s) {
         // Held by another user: the error names the holder, and the part is left out because a
         // restart here does not free it.
         s.tunnelUp = false;
         s.tunnelConfirmedDown = true;
         s.tunnelError = "tunnel belongs to another user: ada (uid 1001)";
       },
       {}},
      {"proxy held by another store, forwarders missed",
       [](auto& s) {
         // A proxy refusal suppresses the ingress part even after two misses.
         s.proxyRefusal = "taken";
         s.ingressUp = false;
         s.ingressMisses = 2;
       },
       {}},
      {"both forwarders down, no miss yet",
       [](auto& s) {
         // Ingress needs at least one miss before it counts, and misses do not count while the VM
         // is starting.
         s.ingressUp = false;
         s.ingressHTTPUp = false;
       },
       {}},
      {"HTTP forwarder down after a miss",
       [](auto& s) {
         s.ingressHTTPUp = false;
         s.ingressMisses = 1;
       },
       {ingress}},
      {"ingress misses while the VM starts",
       [](auto& s) {
         s.ingressUp = false;
         s.ingressMisses = 3;
         s.vmState = vmStarting;
       },
       {}},
  };
  // brokenParts returns a vector compared element by element, so order matters.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(brokenParts(with(row.change)), row.want);
  }
}

// Run as nobody in a child, against a socket of root's group (root:root
// 0660) as TESSAL_VM_ENGINE_SOCKET, with or without group docker in the
// session: whether the runner's refusal counts as broken, which offers a
// restart. Exit status 10: it does, 11: it does not, others: no child.
int refusalIsBrokenAsNobody(const std::filesystem::path& socket, bool withDocker) {
  // Runs in a forked child, whose exit status is the result. A missing group docker returns 2,
  // which the caller treats as a skip.
  return testsupport::exitStatusInChild([&] {
    const ::group* docker = ::getgrnam("docker");
    if (docker == nullptr) return 2;
    // Holds group docker's id, to be set as the only supplementary group or dropped entirely.
    const gid_t groups[] = {docker->gr_gid};
    // The order matters. The groups and the gid change while the process is still root, and the
    // uid change is last, because after it the process can change neither. Any failure returns 3.
    if (::setenv("TESSAL_VM_ENGINE_SOCKET", socket.c_str(), 1) != 0 || ::setgroups(withDocker ? 1 : 0, groups) != 0 ||
        ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      return 3;
    }
    // The refusal is built here, after the switch, so it records nobody with or without group
    // docker.
    const auto parts = brokenParts(with([](auto& s) { s.vmState = vmRefused(EngineAccess::noPermission); }));
    // 10 means the VM was listed as broken, so a restart is offered. 11 means it was not.
    return std::ranges::find(parts, HostingPart::vm) != parts.end() ? 10 : 11;
  });
}

// A refusal is judged by the user, groups and socket its check found: the
// state is read often, and nothing is looked up again for it.
TEST(DerivedStatusTest, ARefusalIsReadAsItsCheckFoundTheUser) {
  // A socket owned by root:root with mode 0660: group docker gives no access to it.
  const EngineSocket rootOnly{"/var/run/docker.sock", "root", "root", 0660};
  const struct {
    const char* name;
    EngineUser user;
    std::vector<HostingPart> broken;
    std::string command;
  } rows[] = {
      {"a session with the group, the socket not the group's", {"ada", false, true, rootOnly}, {HostingPart::vm},
       "chown root:docker /var/run/docker.sock && chmod 660 /var/run/docker.sock"},
      {"outside the group", {"ada", false, false, rootOnly}, {},
       "chown root:docker /var/run/docker.sock && chmod 660 /var/run/docker.sock && usermod -aG docker -- ada"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The user is written into the state directly, so the result does not depend on the machine
    // running the test.
    const StatusSnapshot s = with([&](auto& refused) {
      refused.vmState = {VMManager::State::failed, "the cause", EngineAccess::noPermission, row.user};
    });
    EXPECT_EQ(brokenParts(s), row.broken);
    const HostingVerdict verdict = hostingVerdict(s);
    // In both rows the detail starts by naming the socket's owner and mode. Only the command
    // differs: outside the group it adds the usermod step after the chown and chmod.
    EXPECT_TRUE(verdict.detail.starts_with("You may not use Docker: its socket /var/run/docker.sock is root:root 660"))
        << verdict.detail;
    EXPECT_EQ(verdict.command, row.command);
  }
}

// A socket whose owner and mode keep out a session that has group docker
// is mended by its command alone, so a restart helps after it; without the
// group in the session a new login is needed, which no restart gives.
TEST(DerivedStatusTest, ARefusalOnlyTheSocketCausedIsBrokenForARestart) {
  // Switching to nobody needs root, so the test skips without it.
  if (!testsupport::RefusedEngine::available()) GTEST_SKIP() << "changing user needs root";
  testsupport::RefusedEngine engine;
  ASSERT_TRUE(engine.listening());
  const int withDocker = refusalIsBrokenAsNobody(engine.socketPath(), true);
  // 2 comes from the child when this system has no group docker.
  if (withDocker == 2) GTEST_SKIP() << "no group docker here";
  EXPECT_EQ(withDocker, 10);
  EXPECT_EQ(refusalIsBrokenAsNobody(engine.socketPath(), false), 11);
}

// Several rows pull the two derivations apart. Offline alone is attention yet still allows
// installs. An unpinned key or an expired session keeps running but blocks installs. A failing
// template turns paused into attention.
TEST(DerivedStatusTest, MenuBarStatusAndInstallGate) {
  using enum MenuBarStatus;
  struct Row {
    const char* name;
    Mutation change;
    MenuBarStatus status;
    bool canInstall;
  } rows[] = {
      {"all up", [](auto&) {}, running, true},
      {"starting", [](auto& s) { s.vmState = vmStarting; }, starting, false},
      {"not a device", [](auto& s) { s.actAsDevice = false; s.isOnline = false; }, inactive, true},
      {"not a device with a failed VM", [](auto& s) { s.actAsDevice = false; s.vmState = vmFailed; }, attention,
       false},
      {"paused", [](auto& s) { s.runState = RunState::paused; s.isOnline = false; }, paused, false},
      {"paused with a failing template",
       [](auto& s) {
         s.runState = RunState::paused;
         s.instances = {instance("web", "web", "error")};
       },
       attention, false},
      {"offline", [](auto& s) { s.isOnline = false; }, attention, true},
      {"broken ingress",
       [](auto& s) {
         s.ingressUp = false;
         s.ingressMisses = 1;
       },
       attention, false},
      {"another store's proxy", [](auto& s) { s.proxyRefusal = "taken"; }, attention, false},
      {"its own proxy refused its configuration", [](auto& s) { s.proxyFailure = "Error: x"; }, attention, false},
      {"the cloud refuses the agent's link", [](auto& s) { s.cloudLinkRefusal = 403; }, attention, false},
      {"the agent's link has not reached the cloud for long", [](auto& s) { s.cloudUnreachable = 0; }, attention,
       false},
      {"... as the stopped agent reported last", [](auto& s) {
         // The unreachable code from a stopped agent is ignored, so the stopped agent makes it
         // starting.
         s.cloudUnreachable = 502;
         s.agentState = agentStopped;
       }, starting, false},
      {"tunnel held by another user",
       [](auto& s) {
         s.tunnelUp = false;
         s.tunnelError = "tunnel belongs to another user: uid 1001";
       },
       attention, false},
      {"tunnel up, waiting for its first handshake", [](auto& s) { s.tunnelLink = TunnelLink::waiting; }, starting,
       false},
      {"tunnel up without an answer", [](auto& s) { s.tunnelLink = TunnelLink::silent; }, attention, false},
      {"key not pinned", [](auto& s) { s.userKeyPinned = false; }, running, false},
      {"session expired", [](auto& s) { s.sessionExpired = true; }, running, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = with(row.change);
    EXPECT_EQ(menuBarStatus(s), row.status);
    EXPECT_EQ(canInstall(s), row.canInstall);
  }
}

// The tunnel's rows say why it is not connected: before the first
// handshake, after a long silence (with the port to allow), or held.
TEST(DerivedStatusTest, TunnelNoteSaysWhyTheTunnelIsNotConnected) {
  // tunnelConnected and tunnelNote are read from the same snapshot. A down tunnel with an ordinary
  // error gets an empty note, and only a held tunnel gets a note while down.
  struct Row {
    const char* name;
    Mutation change;
    bool connected;
    std::string note;
  } rows[] = {
      {"connected", [](auto&) {}, true, ""},
      {"waiting", [](auto& s) { s.tunnelLink = TunnelLink::waiting; }, false, "Waiting for the tunnel server…"},
      {"silent", [](auto& s) { s.tunnelLink = TunnelLink::silent; }, false,
       "The tunnel server does not answer: allow UDP port 51820"},
      {"down", [](auto& s) { s.tunnelUp = false; s.tunnelError = "wireguard-go exited"; }, false, ""},
      {"a handshake does not make a stopped tunnel connected", [](auto& s) { s.tunnelUp = false; }, false, ""},
      {"held by a named user",
       [](auto& s) {
         s.tunnelUp = false;
         s.tunnelError = "tunnel belongs to another user: ada (uid 1001)";
       },
       false, "In use by ada's Tessal: one hosting runs per computer"},
      {"held by a uid without a name",
       [](auto& s) {
         // The holder in the note comes from the error text: a name, or a bare uid when there is
         // no name, or "another user" when the error names nobody.
         s.tunnelUp = false;
         s.tunnelError = "tunnel belongs to another user: uid 1001";
       },
       false, "In use by uid 1001's Tessal: one hosting runs per computer"},
      {"held, by an older helper that names nobody",
       [](auto& s) {
         s.tunnelUp = false;
         s.tunnelError = "tunnel belongs to another user";
       },
       false, "In use by another user's Tessal: one hosting runs per computer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = with(row.change);
    EXPECT_EQ(tunnelConnected(s), row.connected);
    EXPECT_EQ(tunnelNote(s), row.note);
  }
}

// Connected means a handshake younger than 180 s; with none yet the tunnel
// waits for 180 s, then counts as silent.
TEST(DerivedStatusTest, TunnelLinkFromTheLatestHandshake) {
  using namespace std::chrono_literals;
  // A fixed now, so handshake ages are exact. The handshake is in whole seconds since the epoch, 0
  // counts as none, and upFor is how long the tunnel has been up. At 179 s old it is connected and
  // at 180 s it is silent, so the limit is exclusive. A handshake dated after now counts as
  // connected.
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  struct Row {
    const char* name;
    std::optional<int64_t> handshake;
    std::chrono::seconds upFor;
    TunnelLink want;
  } rows[] = {
      {"none reported, just up", std::nullopt, 5s, TunnelLink::waiting},
      {"wireguard-go's 0, up 179 s", 0, 179s, TunnelLink::waiting},
      {"none for 180 s", 0, 180s, TunnelLink::silent},
      {"a fresh one", 1'700'000'000 - 1, 10s, TunnelLink::connected},
      {"179 s old", 1'700'000'000 - 179, 1h, TunnelLink::connected},
      {"180 s old", 1'700'000'000 - 180, 1h, TunnelLink::silent},
      {"in the future (the clock went back)", 1'700'000'000 + 600, 1h, TunnelLink::connected},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tunnelLinkOf(row.handshake, now, row.upFor), row.want);
  }
}

// The fill is the data root's filesystem's, as df's Use% counts it.
TEST(DerivedStatusTest, StorageFractionAndPressure) {
  // The fraction is used/(used+available) and the thresholds are inclusive: 80/100 gives 0.8 and
  // high, 92/100 gives 0.92 and critical. A missing figure, or both zero, gives nullopt and
  // pressure none. Pressure is none whenever the VM is not running.
  const VMManager::State running{VMManager::State::running, ""};
  struct Row {
    const char* name;
    DiskFigures disk;
    std::optional<double> fraction;
    StoragePressure pressure;
  } rows[] = {
      {"half free", {.used = 50, .available = 50}, 0.5, StoragePressure::ok},
      {"exactly 0.8 used", {.used = 80, .available = 20}, 0.8, StoragePressure::high},
      {"exactly 0.92 used", {.used = 92, .available = 8}, 0.92, StoragePressure::critical},
      {"nothing free", {.used = 100, .available = 0}, 1.0, StoragePressure::critical},
      {"all free", {.used = 0, .available = 100}, 0.0, StoragePressure::ok},
      {"no use known", {.available = 10}, std::nullopt, StoragePressure::none},
      {"no free space known", {.used = 100}, std::nullopt, StoragePressure::none},
      {"nothing in use or free", {.used = 0, .available = 0}, std::nullopt, StoragePressure::none},
      {"near the end of int64", {.used = INT64_MAX, .available = INT64_MAX}, 0.5, StoragePressure::ok},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fraction = storageFraction(row.disk);
    EXPECT_EQ(fraction, row.fraction);
    EXPECT_EQ(storagePressure(running, fraction), row.pressure);
    EXPECT_EQ(storagePressure(vmStarting, fraction), StoragePressure::none);
  }
}

// Blocks kept back for root (ext4's 5 % by default, on some disks far more)
// are neither in use nor available to an install: they count on neither
// side, so a half-used disk with a large reserve is not "filling up".
TEST(DerivedStatusTest, StorageFractionOfStatvfsLeavesRootsReserveOut) {
  // Traced for the large reserve: used = 252 − 202 = 50 and available = 46, so the fraction is
  // 50/96 ≈ 0.52, which is ok. Counting the reserve would give 1 − 46/252 ≈ 0.82.
  const VMManager::State running{VMManager::State::running, ""};
  struct Row {
    const char* name;
    // In the rows, bfree − bavail is the reserve kept for root. When bfree exceeds blocks, used is
    // expected to come out as 0 rather than negative, giving a fraction of 0.
    fsblkcnt_t blocks, bfree, bavail;
    std::optional<double> fraction;
    StoragePressure pressure;
  } rows[] = {
      // df: 252G, 50G used, 46G available, 53 %; 1 - 46/252 would be 82 %.
      {"a large reserve", 252, 202, 46, 50.0 / 96, StoragePressure::ok},
      // 1 - 200/1000 would be exactly the warning's 0.8.
      {"the default 5 % reserve", 1000, 250, 200, 750.0 / 950, StoragePressure::ok},
      {"a reserve, nearly full", 252, 30, 10, 222.0 / 232, StoragePressure::critical},
      {"no reserve", 100, 20, 20, 0.8, StoragePressure::high},
      {"all of it reserved", 100, 100, 0, std::nullopt, StoragePressure::none},
      {"more free than blocks", 100, 120, 100, 0.0, StoragePressure::ok},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    struct statvfs v {};
    // The counts are in units of f_frsize. f_bsize is set to a different value so that using the
    // wrong field would fail the size checks.
    v.f_frsize = 4096;
    v.f_bsize = 1 << 20;  // the preferred I/O size, no unit of the counts
    v.f_blocks = row.blocks;
    v.f_bfree = row.bfree;
    v.f_bavail = row.bavail;
    const VolumeSpace space = volumeSpaceOf(v);
    // The total keeps the reserve: blocks times the fragment size. Only used and available leave
    // it out.
    EXPECT_EQ(space.total, row.blocks * 4096) << "the size stays the filesystem's";
    EXPECT_EQ(space.available, row.bavail * 4096);
    auto fraction = storageFraction({.used = static_cast<int64_t>(space.used),
                                     .available = static_cast<int64_t>(space.available)});
    ASSERT_EQ(fraction.has_value(), row.fraction.has_value());
    if (fraction) EXPECT_NEAR(*fraction, *row.fraction, 1e-12);
    EXPECT_EQ(storagePressure(running, fraction), row.pressure);
  }
}

// The id gets an "id-" prefix. The port and the bound instance are optional, and a row may have
// both, either or neither.
HostingDomain domain(std::string name, std::optional<int64_t> port, std::optional<std::string> instanceId = {}) {
  HostingDomain d;
  d.id = "id-" + name;
  d.domain = std::move(name);
  d.boundLocalPort = port;
  d.boundInstanceId = std::move(instanceId);
  return d;
}

TEST(DerivedStatusTest, DomainGroupings) {
  std::vector<HostingDomain> domains = {
      domain("a.localhost", 8080),        domain("zero.localhost", 0),    domain("b.localhost", 3000),
      domain("none.localhost", std::nullopt), domain("neg.localhost", -1), domain("c.localhost", 8080),
      domain("web.localhost", std::nullopt, "web"), domain("empty.localhost", std::nullopt, ""),
      domain("web2.localhost", 0, "web"), domain("Web.localhost", std::nullopt, "Web"),
  };
  // Only positive ports become proxies, sorted by port. Zero, negative and missing ports are
  // dropped.
  EXPECT_EQ(reverseProxies(domains),
            (std::vector<ReverseProxy>{{"b.localhost", 3000}, {"a.localhost", 8080}, {"c.localhost", 8080}}));

  auto names = [](const std::vector<HostingDomain>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.domain);
    return out;
  };
  // A negative port is still "a port that is not 0".
  EXPECT_EQ(names(unboundDomains(domains)),
            (std::vector<std::string>{"zero.localhost", "none.localhost", "empty.localhost"}));
  // The match is on instanceId and is case-sensitive, so the domain bound to "Web" is not
  // included.
  EXPECT_EQ(names(domainsBoundTo(domains, instance("web", "web"))),
            (std::vector<std::string>{"web.localhost", "web2.localhost"}));
}

TEST(DerivedStatusTest, TrafficFigures) {
  auto plan = [](double gb) {
    BillingUsage u;
    u.plan.includedTrafficGb = gb;
    return std::optional<BillingUsage>(u);
  };
  auto month = [](int64_t bytes) {
    DeviceTraffic t;
    t.totalBytes = bytes;
    return std::optional<DeviceTraffic>(t);
  };
  // The allowance is shown as a whole number, so 100.9 GB reads as 100. A zero or missing plan
  // gives just "used".
  EXPECT_EQ(trafficAllowanceLabel(plan(100.9)), "of 100 GB included");
  EXPECT_EQ(trafficAllowanceLabel(plan(0)), "used");
  EXPECT_EQ(trafficAllowanceLabel(std::nullopt), "used");

  // The fraction is bytes over the allowance in decimal gigabytes: 25e9 / (100 × 1e9) = 0.25. A
  // zero allowance or a missing figure gives nullopt.
  EXPECT_EQ(trafficFraction(month(25'000'000'000), plan(100)), 0.25);
  EXPECT_EQ(trafficFraction(month(250'000'000'000), plan(100)), 2.5);  // not clamped
  EXPECT_EQ(trafficFraction(month(1), plan(0)), std::nullopt);
  EXPECT_EQ(trafficFraction(std::nullopt, plan(100)), std::nullopt);
  EXPECT_EQ(trafficFraction(month(1), std::nullopt), std::nullopt);
}

// The failed states print their reasons in quotes, each error follows "error=", and the report's
// timestamp shows whole seconds, so the 750 ms are dropped. The second report shows the fallbacks
// for an empty snapshot: "?" for versions and "—" for missing text.
TEST(DerivedStatusTest, DiagnosticReportLines) {
  auto s = allUp();
  s.agentState = {AgentManager::State::failed, "exit status 2"};
  s.agentError = "agent crashed";
  s.vmState = {VMManager::State::failed, "no kernel"};
  s.tunnelError = "handshake";
  s.localNetworkBlocked = true;
  s.sessionExpired = true;
  s.hostingError = "HTTP 500";
  DiagnosticFacts facts{.now = std::chrono::system_clock::time_point(std::chrono::seconds(1'769'860'800)) +
                               std::chrono::milliseconds(750),
                        .shortVersion = "1.4.0",
                        .version = "140",
                        .guestIP = "127.0.0.9",
                        .hostGatewayIP = "127.0.0.1"};
  EXPECT_EQ(diagnosticSummary(s, facts),
            "tessal diagnostics — 2026-01-31 12:00:00 +0000\n"
            "app version:   1.4.0 (140)  channel=release\n"
            "device:        Studio  id=dev-1\n"
            "online:        true\n"
            "run state:     serving\n"
            "session:       EXPIRED (re-login needed)\n"
            "agent:         failed(\"exit status 2\")   error=agent crashed\n"
            "engine link:   failed(\"no kernel\")\n"
            "tunnel up:     true   error=handshake\n"
            "ingress up:    true   error=—\n"
            "local network: BLOCKED (engine bridge unreachable)\n"
            "key pinned:    true\n"
            "hosting error: HTTP 500\n"
            "engine bridge: 127.0.0.9\n"
            "host gateway:  127.0.0.1");

  // A default snapshot, apart from the VM starting, shows each field's default in the report.
  StatusSnapshot empty;
  empty.vmState = vmStarting;
  EXPECT_EQ(diagnosticSummary(empty, {.now = facts.now}),
            "tessal diagnostics — 2026-01-31 12:00:00 +0000\n"
            "app version:   ? (?)  channel=release\n"
            "device:        —  id=—\n"
            "online:        true\n"
            "run state:     idle\n"
            "session:       ok\n"
            "agent:         stopped   error=—\n"
            "engine link:   starting\n"
            "tunnel up:     false   error=—\n"
            "ingress up:    false   error=—\n"
            "local network: ok/unknown\n"
            "key pinned:    false\n"
            "hosting error: —\n"
            "engine bridge: —\n"
            "host gateway:  —");
}

// Through AppState: the members read its state now, the sampler's figures
// of the engine's disk and the scheduler's clock.
TEST(DerivedStatusTest, AppStateReadsItsStateOnEveryRead) {
  // The engine reports total 1000, available 70 and used 430. That leaves 500 kept back for root,
  // so the fraction is 430/500 = 0.86: at least 0.8 and below 0.92, which is high.
  AppStateFixture f;
  ScriptedEngine engine(f.places.root() / "engine.sock", "/srv/engine-data", 1);
  useEngine(f, engine, {.total = 1000, .available = 70, .used = 430});  // 500 kept back for root
  auto& state = f.make();
  f.vm->guestIP = "127.0.0.9";
  f.vm->gateway = "127.0.0.1";
  // The state starts unenrolled and not hosting, so the status is inactive. A failed VM then makes
  // vm broken and the status attention, and a running VM with the rest not yet up reads as
  // starting.
  EXPECT_EQ(state.menuBarStatus(), MenuBarStatus::inactive);
  state.setEnrollment(enrollment());
  state.setActAsDevice(true);
  state.setVmState({VMManager::State::failed, "boom"});
  EXPECT_EQ(state.brokenParts(), std::vector<HostingPart>{HostingPart::vm});
  EXPECT_EQ(state.menuBarStatus(), MenuBarStatus::attention);
  state.setVmState({VMManager::State::running, ""});
  EXPECT_EQ(state.menuBarStatus(), MenuBarStatus::starting);

  // No figures have been sampled until the VM load object starts and the scheduler runs its
  // pending work, so pressure is none until then.
  EXPECT_EQ(state.storagePressure(), StoragePressure::none);
  state.vmLoadObject()->start();
  f.scheduler.runPending();
  EXPECT_EQ(state.storagePressure(), StoragePressure::high) << "430 of the 500 bytes in use or free";

  auto report = state.diagnosticSummary();
  // The report's timestamp comes from the scheduler's clock, and its last two lines come from the
  // fake VM's addresses set above.
  EXPECT_TRUE(report.starts_with("tessal diagnostics — 2023-11-14 22:13:20 +0000\napp version:   ")) << report;
  EXPECT_TRUE(report.ends_with("\nengine bridge: 127.0.0.9\nhost gateway:  127.0.0.1")) << report;

  // Once the engine stops answering, the next sample three seconds later leaves the figures
  // unknown, and pressure returns to none rather than keeping the last reading.
  engine.answering = false;
  f.scheduler.advance(std::chrono::seconds(3));
  EXPECT_EQ(state.storagePressure(), StoragePressure::none) << "the engine gone: unknown, no warning";
}

// The cloud's pages under addresses of their own.
AppConfig pagesConfig() {
  // A copy of the shared config, with only the dashboard and web app addresses replaced so the
  // expected pages are predictable.
  AppConfig config = AppConfig::shared();
  config.dashboardURL = QUrl("https://dash.test/console");
  config.webappURL = QUrl("https://app.test/");
  return config;
}

TEST(DerivedStatusTest, OpenInstanceAndStoreAddresses) {
  AppStateFixture f;
  auto& state = f.make(pagesConfig());
  auto web = instance("web", "web");

  // The calls trace how the opened address grows with state. Before enrollment, Open goes to the
  // dashboard root and the store has no device parameter. After enrollment, Open goes to the
  // device's page and the store gets a device query. Once a domain is bound to the app, Open uses
  // the first such domain over https.
  state.openInstance(web);
  state.openStore();
  // The device id holds a slash and a space, to show they are percent-escaped in both the path and
  // the query.
  state.setEnrollment(MacEnrollment{.deviceId = "dev/1 x"});
  state.openInstance(web);
  state.openStore();
  state.setDomains({domain("other.localhost", std::nullopt, "blog"), domain("shop.example.test", 0, "web"),
                    domain("second.example.test", 0, "web")});
  state.openInstance(web);

  std::vector<QString> opened;
  // FullyEncoded keeps the escapes, so the comparison sees exactly what was opened.
  for (const auto& url : f.opener.opened) opened.push_back(url.toString(QUrl::FullyEncoded));
  EXPECT_EQ(opened, (std::vector<QString>{
                        "https://dash.test/console",
                        "https://app.test/app/add-template",
                        "https://dash.test/console/app/devices/dev%2F1%20x",
                        "https://app.test/app/add-template?device=dev%2F1%20x",
                        "https://shop.example.test",
                    }));
}

// Every page the views open in the browser: where none opens, the state
// names the page for opening by hand, with the desktop's reason.
TEST(DerivedStatusTest, EachPageNoBrowserOpensIsNamedForOpeningByHand) {
  // Each row is pressed twice. A failing opener sets unopenedPage to the reason and the address,
  // and a successful press clears it. dismissUnopenedPage also clears it.
  AppStateFixture f;
  auto& state = f.make(pagesConfig());
  auto web = instance("web", "web");
  state.setEnrollment(MacEnrollment{.deviceId = "dev-1"});
  state.setInstances({web});
  state.setDomains({domain("shop.example.test", 0, "web")});
  const struct {
    const char* name;
    std::function<void()> press;
    QString address;
  } rows[] = {
      {"an app's Open", [&] { state.openInstanceWithId("row-web"); }, "https://shop.example.test"},
      {"Install an app", [&] { state.openStore(); }, "https://app.test/app/add-template?device=dev-1"},
      {"the device's dashboard page", [&] { state.openDashboardDevicePage(); },
       "https://dash.test/console/app/devices/dev-1"},
      {"the account's keys", [&] { state.openAccountKeysPage(); }, "https://dash.test/console/app/ssh-keys"},
      {"the dashboard", [&] { state.openDashboard(); }, "https://dash.test/console"},
  };
  const QString why = "xdg-open: no method available for opening it";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fake opener fails with this text until it is reset, and the message quotes it inside
    // parentheses.
    f.opener.failWith = why;
    row.press();
    EXPECT_EQ(state.property("unopenedPage").toMap(),
              (QVariantMap{{"message", "No web browser could be opened (" + why +
                                           "). Open this address in a browser on this computer:"},
                           {"address", row.address}}));
    f.opener.failWith.reset();
    row.press();
    EXPECT_TRUE(state.property("unopenedPage").isNull()) << "a page that opened";
  }
  f.opener.failWith = why;
  state.openStore();
  state.dismissUnopenedPage();
  EXPECT_TRUE(state.property("unopenedPage").isNull());
}

// What the views read: the same members through the state's properties.
TEST(DerivedStatusTest, ViewsReadTheDerivedStatusAndHostingListsAsProperties) {
  // Enum values surface as their names, such as "attention", "vm" and "bad". storageFraction is
  // null because nothing has been sampled.
  AppStateFixture f;
  auto& state = f.make();
  state.setEnrollment(enrollment());
  state.setActAsDevice(true);
  state.setVmState({VMManager::State::failed, "boom"});
  auto wiki = instance("wiki-a1b2", "wiki");
  // With no observed state, the app's health reads as settingUp.
  wiki.observedState = std::nullopt;
  state.setInstances({wiki});
  state.setDomains({domain("wiki.example.test", std::nullopt, "wiki-a1b2"), domain("local.example.test", 8080),
                    domain("spare.example.test", std::nullopt)});

  EXPECT_EQ(state.property("menuBarStatus").toString(), "attention");
  EXPECT_EQ(state.property("brokenParts").toStringList(), QStringList{"vm"});
  EXPECT_EQ(state.property("hostingVerdict").toMap()["tone"].toString(), "bad");
  EXPECT_FALSE(state.property("isSetUp").toBool());
  EXPECT_TRUE(state.property("storageFraction").isNull());
  const QVariantMap row = state.property("instances").toList().value(0).toMap();
  EXPECT_EQ(row["shortName"].toString(), "wiki");
  EXPECT_EQ(row["health"].toString(), "settingUp");
  EXPECT_EQ(state.property("reverseProxies").toList(),
            (QVariantList{QVariantMap{{"domain", "local.example.test"}, {"port", 8080}}}));
  // Of the three domains, wiki is bound to an app and local has a port, so only spare is unbound.
  EXPECT_EQ(state.property("unboundDomains").toList().size(), 1);  // spare: neither an app nor a port
  // Lookups use the row id that instance() gives, not the instance id. An unknown row id yields an
  // empty list.
  const QVariantList bound = state.domainsBoundToInstance(QString::fromStdString(wiki.id)).toList();
  ASSERT_EQ(bound.size(), 1);
  EXPECT_EQ(bound[0].toMap()["domain"].toString(), "wiki.example.test");
  EXPECT_TRUE(state.domainsBoundToInstance("no-such-row").toList().isEmpty());
  // Opening by row id uses the app's bound domain over https.
  state.openInstanceWithId(QString::fromStdString(wiki.id));
  ASSERT_EQ(f.opener.opened.size(), 1u);
  EXPECT_EQ(f.opener.opened[0].toString(), "https://wiki.example.test");
}

}  // namespace
}  // namespace tessal::app
