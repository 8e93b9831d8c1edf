// Derived status: the rules over a snapshot of the published state, and
// AppState's members that take the snapshot on every read (nothing cached,
// so a view never shows a verdict older than the state).

#include <QDateTime>
#include <QPointer>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "Config/bundle_version.h"
#include "Core/user_text.h"
#include "Net/cloud_address.h"
#include "Platform/docker_engine.h"
#include "Platform/firewall.h"
#include "AppState/app_state.h"

namespace tessal::app {

namespace {

// The verdict texts, broken-part messages and traffic labels come from the
// translations; error texts from the state and the report do not.
std::string localized(const char* english) { return userText(english).toStdString(); }

// These helpers look only at a state's kind, so a failed state's message plays no part in any rule
// that uses them.
bool agentRunning(const StatusSnapshot& s) { return s.agentState.kind == AgentManager::State::running; }
bool vmRunning(const StatusSnapshot& s) { return s.vmState.kind == VMManager::State::running; }
bool vmFailed(const StatusSnapshot& s) { return s.vmState.kind == VMManager::State::failed; }

// A domain has a port only when one is present and above zero; reverseProxies relies on this,
// while unboundDomains applies its own nonzero test.
bool hasPort(const HostingDomain& d) { return d.boundLocalPort && *d.boundLocalPort > 0; }

// "<instanceId>", or "<instanceId> (<templateId>)" when the two differ.
std::string instanceLabel(const HostingInstance& instance) {
  // An instance named "blog-2" from template "blog" is labelled "blog-2 (blog)", while an instance
  // whose id equals its template id shows the id alone.
  if (instance.instanceId == instance.templateId) return instance.instanceId;
  return instance.instanceId + " (" + instance.templateId + ")";
}

// Only instances whose health is error are listed, comma-separated, in the translated sentence.
// hostingVerdict calls this only after hasTemplateError has found at least one such instance.
std::string failingInstancesDetail(const std::vector<HostingInstance>& instances) {
  std::string labels;
  for (const auto& instance : instances) {
    if (instance.health() != HostingInstance::Health::error) continue;
    if (!labels.empty()) labels += ", ";
    labels += instanceLabel(instance);
  }
  return userText("%1 need a look.").arg(QString::fromStdString(labels)).toStdString();
}

// One instance gets its own sentence so the translation can read naturally. Any other count, zero
// included, uses the numbered form, so 3 gives "3 templates hosted on this computer."
std::string hostedCountDetail(size_t count) {
  if (count == 1) return localized("1 template hosted on this computer.");
  return userText("%1 templates hosted on this computer.").arg(count).toStdString();
}

// This dash stands in the diagnostic report wherever a value is absent.
constexpr const char* kNone = "—";

// These formatting helpers serve the diagnostic report only. yesNo gives the literal, untranslated
// words "true" and "false".
std::string orNone(const std::optional<std::string>& value) { return value ? *value : kNone; }
std::string orUnknown(const std::string& value) { return value.empty() ? "?" : value; }
const char* yesNo(bool value) { return value ? "true" : "false"; }

// "running", or `failed("message")`.
template <class State>
std::string stateText(const State& state) {
  // The template works for any state type that has a kind with a failed value and a message field;
  // both the agent's state and the VM's state are passed here.
  std::string text(kindName(state));
  if (state.kind == State::failed) text += "(\"" + state.message + "\")";
  return text;
}

// The time is cut to whole milliseconds and formatted in UTC. The offset is therefore always "
// +0000" and is added as fixed text.
std::string utcTime(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString("yyyy-MM-dd HH:mm:ss").toStdString() + " +0000";
}

// These are English texts, not translated ones: brokenMessage passes each one through localized,
// so the wording here is what gets looked up for translation.
const char* brokenMessageKey(HostingPart part) {
  switch (part) {
    case HostingPart::agent:
      return "This computer lost its connection to your dashboard. Changes you make there do not reach it.";
    case HostingPart::tunnel:
      return "The connection to the Tessal network is down, so your addresses cannot be reached. Tessal keeps "
             "trying to reconnect.";
    case HostingPart::vm:
      return "Tessal lost its connection to the hosting engine, so your addresses cannot be reached.";
    case HostingPart::ingress:
      return "Web access to your apps is not running, so your addresses cannot be reached and new ones cannot "
             "get a certificate. Tessal keeps trying to restart it.";
  }
  // This is reached only for a value outside the four enumerators, and gives an empty text.
  return "";
}

// Shows "?" when the device has no enrollment, since the tunnel server's port comes from the
// enrollment.
QString serverPortText(const StatusSnapshot& s) {
  return s.enrollment ? QString::number(s.enrollment->serverPort) : QStringLiteral("?");
}

// "ada's Tessal", or another user's when the holder has no name.
QString holderTessal(const std::string& holder) {
  // An empty holder name gives the generic "another user's Tessal" instead of a name with a stray
  // apostrophe.
  if (holder.empty()) return userText("another user's Tessal");
  return userText("%1's Tessal").arg(QString::fromStdString(holder));
}

}  // namespace

// Enrollment alone does not count as set up: the user's key must also be pinned.
bool isSetUp(const StatusSnapshot& s) { return s.enrollment && s.userKeyPinned; }

namespace {

// This is the gate for most problem reports. When hosting is off, paused, not enrolled or
// restarting, the engine, cloud, holder, proxy and broken-part checks all return nothing, so a
// stop that was asked for is not shown as a fault.
bool hostingShouldRun(const StatusSnapshot& s) {
  return s.actAsDevice && s.enrollment && s.runState != RunState::paused && !s.isRestartingHosting;
}

}  // namespace

// The VM's failure is reported here only while hosting should run. The engine access value carried
// in the VM state names the cause.
std::optional<EngineAccess> engineProblem(const StatusSnapshot& s) {
  if (!hostingShouldRun(s) || !vmFailed(s)) return std::nullopt;
  return s.vmState.engine;
}

std::optional<CloudTrouble> cloudTrouble(const StatusSnapshot& s) {
  // Only a running agent's report counts: a stopped one's is stale.
  if (!hostingShouldRun(s) || !agentRunning(s)) return std::nullopt;
  // A refusal is checked before unreachability, so when both are set, the refusal is what gets
  // reported.
  if (s.cloudLinkRefusal) return CloudTrouble{CloudTrouble::Kind::refused, *s.cloudLinkRefusal};
  if (s.cloudUnreachable) return CloudTrouble{CloudTrouble::Kind::unreachable, *s.cloudUnreachable};
  return std::nullopt;
}

// Unlike cloudTrouble, this reads the raw cloud fields and does not check hostingShouldRun. Every
// part must be up, and any proxy or cloud problem makes the answer false.
bool isHostingFullyUp(const StatusSnapshot& s) {
  const bool cloudLinkDown = s.cloudLinkRefusal || s.cloudUnreachable;
  return agentRunning(s) && tunnelConnected(s) && s.ingressUp && s.ingressHTTPUp && vmRunning(s) && !s.proxyRefusal &&
         !s.proxyFailure && !cloudLinkDown;
}

// A tunnel that is up but waiting or silent does not count as connected.
bool tunnelConnected(const StatusSnapshot& s) { return s.tunnelUp && s.tunnelLink == TunnelLink::connected; }

// While the tunnel is down, a note appears only when tunnelHolder finds another user in the error.
// Any other down state gives an empty note.
std::string tunnelNote(const StatusSnapshot& s) {
  if (!s.tunnelUp) {
    auto holder = tunnelHolder(s.tunnelError);
    if (!holder) return "";
    return userText("In use by %1: one hosting runs per computer").arg(holderTessal(*holder)).toStdString();
  }
  // Once the tunnel is up, only the waiting and silent links get a note.
  switch (s.tunnelLink) {
    case TunnelLink::connected: return "";
    case TunnelLink::waiting: return localized("Waiting for the tunnel server\u2026");
    case TunnelLink::silent:
      return userText("The tunnel server does not answer: allow UDP port %1").arg(serverPortText(s)).toStdString();
  }
  // This is reached only for a link value outside the three enumerators.
  return "";
}

// The cases are tried in order: first the tunnel held by another user, then a proxy refusal. A
// proxy refusal is split into four cases by two tests: whether only the volume is left, and
// whether a holder is known.
std::optional<std::string> heldByAnotherDetail(const StatusSnapshot& s) {
  if (!hostingShouldRun(s)) return std::nullopt;
  // The holder counts only while our tunnel is down. Once it is up, whatever error text is left
  // over is ignored.
  if (auto holder = tunnelHolder(s.tunnelError); holder && !s.tunnelUp) {
    return userText("One hosting runs per computer, and %1 holds this computer's connection to the Tessal network, "
                    "so your addresses cannot be reached. It is freed when that user pauses hosting or signs out "
                    "in Tessal (quitting leaves it up); this computer then connects by itself.")
        .arg(holderTessal(*holder))
        .toStdString();
  }
  // Every case after this needs a proxy refusal.
  if (!s.proxyRefusal) return std::nullopt;
  // Case 1: only the volume is left, and its owner is known.
  if (s.proxyVolumeOnly && s.proxyHolder) {
    return userText("One hosting runs per computer, and %1 left its web proxy's volume tessal-caddy-data, so your "
                    "addresses cannot be reached. It is freed when that user removes this computer in Tessal, or "
                    "when an administrator deletes it, and with it that set-up's local certificate authority, by "
                    "running: docker volume rm tessal-caddy-data")
        .arg(holderTessal(*s.proxyHolder))
        .toStdString();
  }
  // Case 2: the container itself is held, and its owner is known.
  if (s.proxyHolder) {
    return userText("One hosting runs per computer, and %1 holds the web proxy (Docker container tessal-caddy), so "
                    "your addresses cannot be reached. It is freed when that user removes this computer in Tessal, "
                    "or when an administrator runs: docker rm -f tessal-caddy; docker volume rm tessal-caddy-data")
        .arg(holderTessal(*s.proxyHolder))
        .toStdString();
  }
  // Case 3: only the volume is left, and no owner could be found.
  if (s.proxyVolumeOnly) {
    return localized("One hosting runs per computer, and a Tessal whose user could not be found left its web "
                     "proxy's volume tessal-caddy-data, so your addresses cannot be reached. It is freed when an "
                     "administrator deletes it, and with it that set-up's local certificate authority, by running: "
                     "docker volume rm tessal-caddy-data");
  }
  // Case 4: a container with no known owner. Its text names both the container and its volume for
  // removal.
  return localized("One hosting runs per computer, and an earlier set-up (no user's Tessal now) left its web proxy "
                   "(Docker container tessal-caddy and its volume tessal-caddy-data), so your addresses cannot be "
                   "reached. It is freed when an administrator runs: docker rm -f tessal-caddy; docker volume rm "
                   "tessal-caddy-data");
}

// The text built here quotes the proxy's own message as it came, without translating it.
std::optional<std::string> proxyFailureDetail(const StatusSnapshot& s) {
  if (!hostingShouldRun(s) || !s.proxyFailure) return std::nullopt;
  // The agent offers the configuration again with each change: one that
  // an app brought goes with the app.
  return userText("The web proxy (Docker container tessal-caddy) refused its configuration, so your addresses "
                  "cannot be reached. If you just installed or changed an app, removing it may bring them back, as "
                  "Tessal tries again with each change; otherwise Export logs (Settings, Diagnostics) saves the "
                  "details for support. Caddy said: %1")
      .arg(QString::fromStdString(*s.proxyFailure))
      .toStdString();
}

// This goes through cloudTrouble, so it inherits that function's gates: hosting must be meant to
// run and the agent must be running.
std::optional<std::string> cloudRefusalDetail(const StatusSnapshot& s) {
  const auto trouble = cloudTrouble(s);
  if (!trouble || trouble->kind != CloudTrouble::Kind::refused) return std::nullopt;
  return userText("The Tessal cloud refuses this computer (HTTP %1), so changes you make in your dashboard do not "
                  "reach it. This happens when its device was deleted from the account or belongs to an earlier "
                  "setup. Choose \u201cSign out and remove this computer\u201d in Settings, Account, then set this "
                  "computer up again.")
      .arg(trouble->httpStatus)
      .toStdString();
}

std::optional<std::string> cloudUnreachableDetail(const StatusSnapshot& s) {
  const auto trouble = cloudTrouble(s);
  if (!trouble || trouble->kind != CloudTrouble::Kind::unreachable) return std::nullopt;
  // A status of zero is not shown as an HTTP code; the text without a code is used instead.
  if (trouble->httpStatus == 0) {
    return localized("This computer's hosting agent can't reach the Tessal cloud, so changes you make in your "
                     "dashboard do not reach it. Tessal keeps trying.");
  }
  return userText("This computer's hosting agent can't reach the Tessal cloud (it answers HTTP %1), so changes you "
                  "make in your dashboard do not reach it. Tessal keeps trying.")
      .arg(trouble->httpStatus)
      .toStdString();
}

// Parts are pushed in a fixed order: agent, tunnel, VM, ingress. hostingVerdict shows only the
// first one, so this order sets which problem is named.
std::vector<HostingPart> brokenParts(const StatusSnapshot& s) {
  std::vector<HostingPart> parts;
  if (!hostingShouldRun(s)) return parts;
  // The agent counts as broken if it failed. It also counts if the run state is error while the
  // agent is not running, unless the session expired, since that case has its own verdict.
  bool agentFailed = s.agentState.kind == AgentManager::State::failed;
  if (agentFailed || (s.runState == RunState::error && !agentRunning(s) && !s.sessionExpired)) {
    parts.push_back(HostingPart::agent);
  }
  // A tunnel down without confirmation or an error is still coming up; one
  // up without an answer for long is as good as down. A tunnel another user
  // holds is no repair's to fix (heldByAnotherDetail).
  const bool tunnelDown = !s.tunnelUp && (s.tunnelConfirmedDown || s.tunnelError) && !tunnelHolder(s.tunnelError);
  // For example, a tunnel that is down with no error and no confirmation is not broken yet. A
  // tunnel that is up but whose link is silent is broken.
  if (tunnelDown || (s.tunnelUp && s.tunnelLink == TunnelLink::silent)) parts.push_back(HostingPart::tunnel);
  // An engine this user may not use is no restart's to fix either, unless
  // only the socket's owner and mode kept out a session that has group
  // docker: once they are mended, a restart lets it in.
  if (vmFailed(s) && (s.vmState.engine != EngineAccess::noPermission ||
                      engineAdvice(EngineAccess::noPermission, s.vmState.engineUser).restartHelps)) {
    // The VM counts as broken for any engine access other than noPermission. With noPermission, it
    // counts only when engineAdvice says a restart helps.
    parts.push_back(HostingPart::vm);
  }
  // Another store's proxy is no repair's to fix either: restarting the
  // forwarders leaves it where it is.
  if (s.tunnelUp && vmRunning(s) && !(s.ingressUp && s.ingressHTTPUp) && s.ingressMisses >= 1 && !s.proxyRefusal) {
    // Ingress counts as broken only when the tunnel and VM are up, so its fault is not just a
    // result of theirs. It also needs a down listener or a failed HTTP check, at least one miss,
    // and no proxy refusal.
    parts.push_back(HostingPart::ingress);
  }
  return parts;
}

// This turns a broken part into translated text for the verdict.
std::string brokenMessage(HostingPart part) {
  return localized(brokenMessageKey(part));
}

// A failed VM counts here even while hosting is paused or off, because no hostingShouldRun gate is
// applied.
bool hasSystemError(const StatusSnapshot& s) { return s.runState == RunState::error || vmFailed(s); }

// This is true as soon as any single instance reports error health.
bool hasTemplateError(const StatusSnapshot& s) {
  return std::ranges::any_of(s.instances, [](const HostingInstance& instance) {
    return instance.health() == HostingInstance::Health::error;
  });
}

// Installing needs the device set up, a live session, hosting not paused, every part up and no
// broken part.
bool canInstall(const StatusSnapshot& s) {
  return isSetUp(s) && !s.sessionExpired && s.runState != RunState::paused && isHostingFullyUp(s) &&
         brokenParts(s).empty();
}

// The text depends on the situation. A paused state asks the user to sign in before resuming. A
// running agent means the apps keep going. Otherwise hosting waits for the sign-in.
std::string sessionExpiredDetail(const StatusSnapshot& s) {
  if (s.runState == RunState::paused) return localized("Your apps are paused. Sign in again before you resume them.");
  if (agentRunning(s)) {
    return localized("Your apps keep running. Until you sign in, Tessal can't refresh what it shows here or "
                     "restart hosting if it stops.");
  }
  return localized("Hosting can't start until you sign in. This computer stays set up, so hosting starts as soon "
                   "as you do.");
}

// The first matching case wins, in this order: stopping apps, expired session, paused, offline,
// cloud refusal, local network, orphan VM, engine access, held by another, proxy failure, broken
// parts, system error, cloud unreachable, apps error, template error, all up, and finally
// starting.
HostingVerdict hostingVerdict(const StatusSnapshot& s) {
  using enum VerdictTone;
  // Only the title is localized here. Each detail must arrive already localized, or arrive as
  // error text meant to be shown as it came.
  auto verdict = [](const char* title, std::string detail, VerdictTone tone) {
    return HostingVerdict{localized(title), std::move(detail), tone};
  };
  auto attention = [&](std::string detail, VerdictTone tone) {
    return verdict("Needs attention", std::move(detail), tone);
  };
  // Stopping comes before every other case, so the wait stays visible even during a pause. The
  // detail text depends on whether the stop came from a pause.
  if (s.appsStopping) {
    return verdict("Stopping your apps…",
                   localized(s.runState == RunState::paused ? "They come back when you resume."
                                                            : "They come back the next time hosting starts."),
                   neutral);
  }
  // An expired session outranks a pause: a paused user still has to sign in before resuming.
  if (s.sessionExpired) {
    return verdict("Sign in again", sessionExpiredDetail(s), warning);
  }
  // While paused, an apps error, such as apps that could not start again, replaces the calm paused
  // text and raises the tone to warning.
  if (s.runState == RunState::paused) {
    if (s.appsError) return verdict("Paused", *s.appsError, warning);
    return verdict("Paused", localized("Your apps are paused. Resume to bring them back online."), neutral);
  }
  // The networkUp flag tells a failed service check apart from having no network at all.
  if (!s.isOnline) {
    // The check asks Tessal's own service: on a working network only that is known.
    if (s.networkUp) {
      return verdict("Can't reach Tessal",
                     localized("This computer's network is up, but Tessal's service can't be reached right now. "
                               "Tessal keeps trying."),
                     warning);
    }
    return verdict("Offline", localized("This computer has no internet, so your apps aren't reachable right now."),
                   warning);
  }
  // The cloud refusal is the first problem shown with a bad tone, ahead of everything on this
  // computer.
  if (auto refused = cloudRefusalDetail(s)) return attention(*refused, bad);
  // A blocked local network is shown as a warning, not as bad.
  if (s.localNetworkBlocked) return attention(localized(kLocalNetworkBlockedText), warning);
  // The orphan conflict also gets a warning. Its text asks the user to stop the old session's
  // connection.
  if (s.vmOrphanConflict) {
    return attention(localized("Tessal's connection to the engine from a previous session (TessalVM) is still "
                               "running, so a fresh one can't start. Stop it and retry."),
                     warning);
  }
  // The engine named by its cause: no connection was lost.
  if (auto engine = engineProblem(s)) {
    // The advice supplies both the text and a command. The command is copied into the verdict so
    // the view can offer it.
    const EngineAdvice advice = engineAdvice(*engine, s.vmState.engineUser);
    HostingVerdict named = attention(advice.text().toStdString(), bad);
    named.command = advice.command.toStdString();
    return named;
  }
  // Another user's hold comes before broken parts, and brokenParts itself leaves out a tunnel held
  // by someone else.
  if (auto held = heldByAnotherDetail(s)) return attention(*held, bad);
  // The proxy's refused configuration is checked before broken parts.
  if (auto refused = proxyFailureDetail(s)) return attention(*refused, bad);
  // Only the front part is used, so a broken agent hides a broken tunnel behind it.
  if (auto broken = brokenParts(s); !broken.empty()) {
    // A tunnel that is up but silent gets firewall-specific text. When there is no enrollment, the
    // endpoint becomes "?" and the port 0.
    if (broken.front() == HostingPart::tunnel && s.tunnelUp) {
      const std::string endpoint = s.enrollment ? s.enrollment->serverEndpoint : std::string("?");
      const FirewallStep step = tunnelStep(s.firewall, s.iptables, QString::fromStdString(endpoint),
                                           s.enrollment ? static_cast<int>(s.enrollment->serverPort) : 0);
      HostingVerdict named =
          attention(userText("The tunnel to the Tessal network gets no answer, so your addresses cannot be "
                             "reached. A firewall may be dropping it: allow outgoing UDP to %1, port %2. %3")
                        .arg(QString::fromStdString(endpoint), serverPortText(s), step.text)
                        .toStdString(),
                    bad);
      // The step's command and the lines for keeping it are carried into the verdict, next to its
      // text.
      named.command = step.command.toStdString();
      named.keepText = step.keepText.toStdString();
      named.keepLine = step.keepLine.toStdString();
      return named;
    }
    // Every other broken part shows its fixed, translated message.
    return attention(brokenMessage(broken.front()), bad);
  }
  // Here the agent's error is shown first, then the ingress error, and otherwise a generic text.
  if (hasSystemError(s)) {
    // The error texts are shown as they came.
    if (s.agentError) return attention(*s.agentError, bad);
    if (s.ingressError) return attention(*s.ingressError, bad);
    return attention(localized("Something needs a look."), bad);
  }
  // After what this computer can fix: a cloud that can't be reached may be
  // its firewall's doing, as a silent tunnel is.
  if (auto unreachable = cloudUnreachableDetail(s)) return verdict("Can't reach Tessal", *unreachable, warning);
  // The apps error comes after the system checks, so a hosting fault is named first.
  if (s.appsError) return attention(*s.appsError, warning);
  // A failing template is shown only once all of this computer's hosting checks have passed.
  if (hasTemplateError(s)) return attention(failingInstancesDetail(s.instances), warning);
  // The count includes every instance, whatever its health.
  if (isHostingFullyUp(s)) return verdict("Everything's running", hostedCountDetail(s.instances.size()), good);
  // Nothing failed but not everything is up yet, so hosting is reported as starting.
  return verdict("Starting up…", localized("Your hosting is coming up — this takes a moment after launch."), neutral);
}

// The order here differs from hostingVerdict's. System and template errors come first, even over a
// pause. Then come paused and inactive, then any cloud trouble, including mere unreachability,
// which raises attention.
MenuBarStatus menuBarStatus(const StatusSnapshot& s) {
  if (hasSystemError(s) || hasTemplateError(s)) return MenuBarStatus::attention;
  if (s.runState == RunState::paused) return MenuBarStatus::paused;
  if (!s.actAsDevice) return MenuBarStatus::inactive;
  if (!s.isOnline || !brokenParts(s).empty() || heldByAnotherDetail(s) || proxyFailureDetail(s) || cloudTrouble(s)) {
    return MenuBarStatus::attention;
  }
  // Otherwise the choice is between running and starting, decided by isHostingFullyUp.
  return isHostingFullyUp(s) ? MenuBarStatus::running : MenuBarStatus::starting;
}

// Negative figures are clamped to zero. For example, 80 used and 20 available give 0.8. If both
// figures are zero there is no fraction, instead of a division by zero.
std::optional<double> storageFraction(const DiskFigures& disk) {
  if (!disk.used || !disk.available) return std::nullopt;
  const double used = static_cast<double>(std::max<int64_t>(*disk.used, 0));
  const double reachable = used + static_cast<double>(std::max<int64_t>(*disk.available, 0));
  if (reachable <= 0) return std::nullopt;
  return used / reachable;
}

// For example, a fraction of 0.85 gives high, and 0.92 or more gives critical. Without a running
// VM or a fraction, the result is none.
StoragePressure storagePressure(const VMManager::State& vm, std::optional<double> fraction) {
  if (vm.kind != VMManager::State::running || !fraction) return StoragePressure::none;
  if (*fraction >= 0.92) return StoragePressure::critical;
  if (*fraction >= 0.8) return StoragePressure::high;
  return StoragePressure::ok;
}

// Only domains with a positive port that fits in an int are kept.
std::vector<ReverseProxy> reverseProxies(const std::vector<HostingDomain>& domains) {
  std::vector<ReverseProxy> proxies;
  for (const auto& d : domains) {
    // A port beyond an int is no port of this computer's either.
    if (hasPort(d) && *d.boundLocalPort <= INT32_MAX) proxies.push_back({d.domain, static_cast<int>(*d.boundLocalPort)});
  }
  // The sort is stable, so domains that share a port keep their original order.
  std::ranges::stable_sort(proxies, {}, &ReverseProxy::port);
  return proxies;
}

// An empty instance id counts as unbound. Here any nonzero port counts as bound, whereas
// reverseProxies needs a positive one.
std::vector<HostingDomain> unboundDomains(const std::vector<HostingDomain>& domains) {
  std::vector<HostingDomain> unbound;
  for (const auto& d : domains) {
    bool boundToInstance = d.boundInstanceId && !d.boundInstanceId->empty();
    bool boundToPort = d.boundLocalPort && *d.boundLocalPort != 0;
    if (!boundToInstance && !boundToPort) unbound.push_back(d);
  }
  return unbound;
}

// The optional id is compared with the instance's id, so a domain with no bound instance never
// matches.
std::vector<HostingDomain> domainsBoundTo(const std::vector<HostingDomain>& domains, const HostingInstance& instance) {
  std::vector<HostingDomain> bound;
  for (const auto& d : domains) {
    if (d.boundInstanceId == instance.instanceId) bound.push_back(d);
  }
  return bound;
}

// The plan's gigabytes are truncated, so 100.7 reads "of 100 GB included". Without usage, or with
// no positive allowance, the label is just "used".
std::string trafficAllowanceLabel(const std::optional<BillingUsage>& usage) {
  if (!usage || usage->plan.includedTrafficGb <= 0) return localized("used");
  auto whole = QString::number(std::trunc(usage->plan.includedTrafficGb), 'f', 0);
  return userText("of %1 GB included").arg(whole).toStdString();
}

std::optional<double> trafficFraction(const std::optional<DeviceTraffic>& traffic,
                                      const std::optional<BillingUsage>& usage) {
  // Bytes are turned into decimal gigabytes before dividing. For example, 25e9 bytes against a 100
  // GB plan gives 0.25, and going over the allowance gives more than 1.
  if (!traffic || !usage || usage->plan.includedTrafficGb <= 0) return std::nullopt;
  return static_cast<double>(traffic->totalBytes) / 1e9 / usage->plan.includedTrafficGb;
}

// The report stays in English. Its lines are joined with newlines, with no newline at the end.
std::string diagnosticSummary(const StatusSnapshot& s, const DiagnosticFacts& facts) {
  const std::string lines[] = {
      "tessal diagnostics — " + utcTime(facts.now),
      "app version:   " + orUnknown(facts.shortVersion) + " (" + orUnknown(facts.version) + ")  channel=release",
      "device:        " + (s.enrollment ? s.enrollment->name : kNone) + "  id=" +
          (s.enrollment ? s.enrollment->deviceId : kNone),
      std::string("online:        ") + yesNo(s.isOnline),
      "run state:     " + std::string(rawValue(s.runState)),
      std::string("session:       ") + (s.sessionExpired ? "EXPIRED (re-login needed)" : "ok"),
      "agent:         " + stateText(s.agentState) + "   error=" + orNone(s.agentError),
      "engine link:   " + stateText(s.vmState),
      std::string("tunnel up:     ") + yesNo(s.tunnelUp) + "   error=" + orNone(s.tunnelError),
      std::string("ingress up:    ") + yesNo(s.ingressUp) + "   error=" + orNone(s.ingressError),
      std::string("local network: ") + (s.localNetworkBlocked ? "BLOCKED (engine bridge unreachable)" : "ok/unknown"),
      std::string("key pinned:    ") + yesNo(s.userKeyPinned),
      "hosting error: " + orNone(s.hostingError),
      "engine bridge: " + orNone(facts.guestIP),
      "host gateway:  " + orNone(facts.hostGatewayIP),
  };
  // A newline is added before every line except the first.
  std::string report;
  for (const auto& line : lines) {
    if (!report.empty()) report += '\n';
    report += line;
  }
  return report;
}

// AppState's members: the same rules over the state as it is now.

StatusSnapshot AppState::statusSnapshot() const {
  // Every field that a derived rule reads must be copied here. A rule cannot see a state field
  // left out of the snapshot. The firewall and iptables values come from the silentTunnel members.
  return {.actAsDevice = actAsDevice_,
          .enrollment = enrollment_,
          .runState = runState_,
          .isRestartingHosting = isRestartingHosting_,
          .appsStopping = appsStopping_,
          .appsError = appsError_,
          .agentState = agentState_,
          .agentError = agentError_,
          .sessionExpired = sessionExpired_,
          .isOnline = isOnline_,
          .networkUp = networkUp_,
          .tunnelUp = tunnelUp_,
          .tunnelLink = tunnelLink_,
          .firewall = silentTunnelFirewall,
          .iptables = silentTunnelIptables,
          .tunnelConfirmedDown = tunnelConfirmedDown_,
          .tunnelError = tunnelError_,
          .vmState = vmState_,
          .vmOrphanConflict = vmOrphanConflict_,
          .ingressUp = ingressUp_,
          .ingressHTTPUp = ingressHTTPUp_,
          .ingressMisses = ingressMisses_,
          .ingressError = ingressError_,
          .proxyRefusal = proxyRefusal_,
          .proxyHolder = proxyHolder_,
          .proxyVolumeOnly = proxyVolumeOnly_,
          .proxyFailure = proxyFailure_,
          .cloudLinkRefusal = cloudLinkRefusal_,
          .cloudUnreachable = cloudUnreachable_,
          .localNetworkBlocked = localNetworkBlocked_,
          .userKeyPinned = userKeyPinned_,
          .instances = instances_,
          .domains = domains_,
          .hostingError = hostingError_,
          .traffic = traffic_,
          .usage = usage_};
}

// Each call takes a fresh snapshot, so no wrapper returns a verdict older than the state.
bool AppState::isSetUp() const { return app::isSetUp(statusSnapshot()); }
std::vector<HostingPart> AppState::brokenParts() const { return app::brokenParts(statusSnapshot()); }
bool AppState::isHostingFullyUp() const { return app::isHostingFullyUp(statusSnapshot()); }
bool AppState::tunnelConnected() const { return app::tunnelConnected(statusSnapshot()); }
std::string AppState::tunnelNote() const { return app::tunnelNote(statusSnapshot()); }
std::optional<CloudTrouble> AppState::cloudTrouble() const { return app::cloudTrouble(statusSnapshot()); }
bool AppState::canInstall() const { return app::canInstall(statusSnapshot()); }
bool AppState::hasSystemError() const { return app::hasSystemError(statusSnapshot()); }
bool AppState::hasTemplateError() const { return app::hasTemplateError(statusSnapshot()); }
HostingVerdict AppState::hostingVerdict() const { return app::hostingVerdict(statusSnapshot()); }
// The firewall and iptables backend are read from the filesystem root on each call, not taken from
// the snapshot. The map's keys are the ones the view reads.
QVariantMap AppState::bridgeFirewallStep() const {
  const FirewallStep step = bridgeStep(runningFirewall(env_.facts.root), iptablesBackend(env_.facts.root),
                                       engineBridgeAddress(), ingressPort);
  return {{"text", step.text}, {"command", step.command}, {"keepText", step.keepText}, {"keepLine", step.keepLine}};
}
// This turns the shared rule's text into a QString for the view.
QString AppState::sessionExpiredText() const {
  return QString::fromStdString(app::sessionExpiredDetail(statusSnapshot()));
}
// The derived status is recomputed on every call.
MenuBarStatus AppState::menuBarStatus() const { return app::menuBarStatus(statusSnapshot()); }

// The disk figures come from the VM's load readings and pass through the shared clamping rule.
std::optional<double> AppState::storageFraction() const {
  return app::storageFraction({.used = vmLoad_->diskInUse(), .available = vmLoad_->diskFree()});
}

StoragePressure AppState::storagePressure() const {
  // The disk figures are read only while the VM runs.
  if (vmState_.kind != VMManager::State::running) return StoragePressure::none;
  // The shared rule checks the VM again, so both paths return none when it is not running.
  return app::storagePressure(vmState_, storageFraction());
}


// These wrappers read domains_ and usage_ directly, without a snapshot, since they need nothing
// else.
std::vector<ReverseProxy> AppState::reverseProxies() const { return app::reverseProxies(domains_); }
std::vector<HostingDomain> AppState::unboundDomains() const { return app::unboundDomains(domains_); }
std::vector<HostingDomain> AppState::domainsBoundTo(const HostingInstance& instance) const {
  return app::domainsBoundTo(domains_, instance);
}
std::string AppState::trafficAllowanceLabel() const { return app::trafficAllowanceLabel(usage_); }
std::optional<double> AppState::trafficFraction() const { return app::trafficFraction(traffic_, usage_); }

// The first bound domain is opened over https. If no domain is bound, or the address fails strict
// parsing or the http check, the device's dashboard page opens instead.
void AppState::openInstance(const HostingInstance& instance) {
  auto bound = domainsBoundTo(instance);
  if (!bound.empty()) {
    QUrl site(QString::fromStdString("https://" + bound.front().domain), QUrl::StrictMode);
    if (isHttpAddress(site)) {
      openPage(site);
      return;
    }
  }
  openDashboardDevicePage();
}

// Without an enrollment there is no device id, so the dashboard's root opens. The root is also
// used when cloudAddress cannot build the page.
void AppState::openDashboardDevicePage() {
  if (!enrollment_) {
    openPage(config_.dashboardURL);
    return;
  }
  auto page = cloudAddress(config_.dashboardURL, {"app", "devices", QString::fromStdString(enrollment_->deviceId)});
  openPage(page ? *page : config_.dashboardURL);
}

// The device query is added only when enrolled. Otherwise the store page opens with no device
// preselected.
void AppState::openStore() {
  QueryItems query;
  if (enrollment_) query.emplace_back("device", QString::fromStdString(enrollment_->deviceId));
  auto page = cloudAddress(config_.webappURL, {"app", "add-template"}, query);
  openPage(page ? *page : config_.webappURL);
}

// Falls back to the dashboard root when the keys page address cannot be built.
void AppState::openAccountKeysPage() {
  auto page = cloudAddress(config_.dashboardURL, {"app", "ssh-keys"});
  openPage(page ? *page : config_.dashboardURL);
}

// The purpose text is placed right after "this computer", before the colon, so it needs its own
// leading space when it is not empty.
std::string AppState::noBrowserText(const QString& why, std::string_view purpose) {
  return "No web browser could be opened (" + why.toStdString() + "). Open this address in a browser on this computer" +
         std::string(purpose) + ":";
}

// A press shows nothing where no browser opens: the page is then named for
// opening by hand, until the next page is asked for or it is dismissed.
void AppState::openPage(const QUrl& page) {
  // The old notice is cleared first, so the notice of a failed earlier press disappears when a new
  // page is asked for.
  setUnopenedPage(std::nullopt);
  // The failure callback can arrive after AppState is gone, so a QPointer guards it and the
  // callback does nothing then.
  env_.urlOpener.open(page, [self = QPointer<AppState>(this), page](const QString& why) {
    if (!self) return;
    self->setUnopenedPage(UnopenedPage{noBrowserText(why), page.toString(QUrl::FullyEncoded).toStdString()});
  });
}

// The facts gathered here add the wall-clock time, the bundle versions and the VM's addresses to
// the snapshot.
std::string AppState::diagnosticSummary() const {
  return app::diagnosticSummary(statusSnapshot(), {.now = env_.scheduler.wallNow(),
                                                   .shortVersion = bundleShortVersion().toStdString(),
                                                   .version = bundleVersion().toStdString(),
                                                   .guestIP = vm_.guestIPAddress(),
                                                   .hostGatewayIP = vm_.hostGatewayIP()});
}

namespace {

// The match uses HostingInstance::id. The pointer returned points into the vector and is valid
// only while that vector stays unchanged.
const HostingInstance* instanceWithId(const std::vector<HostingInstance>& instances, const QString& id) {
  const std::string wanted = id.toStdString();
  auto found = std::ranges::find(instances, wanted, &HostingInstance::id);
  return found == instances.end() ? nullptr : &*found;
}

}  // namespace

// The tone is used as an index, so this array must follow VerdictTone's declaration order.
QVariant AppState::hostingVerdictValue() const {
  static constexpr const char* tones[] = {"neutral", "good", "warning", "bad"};
  const HostingVerdict verdict = hostingVerdict();
  return QVariantMap{{"title", QString::fromStdString(verdict.title)},
                     {"detail", QString::fromStdString(verdict.detail)},
                     {"tone", tones[static_cast<int>(verdict.tone)]},
                     {"command", QString::fromStdString(verdict.command)},
                     {"keepText", QString::fromStdString(verdict.keepText)},
                     {"keepLine", QString::fromStdString(verdict.keepLine)}};
}

// This array must follow MenuBarStatus's declaration order, since the status is used as an index.
QString AppState::menuBarStatusName() const {
  static constexpr const char* names[] = {"attention", "paused", "starting", "running", "inactive"};
  return names[static_cast<int>(menuBarStatus())];
}

// This array must follow StoragePressure's declaration order, for the same reason.
QString AppState::storagePressureName() const {
  static constexpr const char* names[] = {"none", "ok", "high", "critical"};
  return names[static_cast<int>(storagePressure())];
}

// Each entry is a map with domain and port, in the order reverseProxies sorted them.
QVariant AppState::reverseProxiesValue() const {
  QVariantList list;
  for (const ReverseProxy& proxy : reverseProxies()) {
    list.push_back(QVariantMap{{"domain", QString::fromStdString(proxy.domain)}, {"port", proxy.port}});
  }
  return list;
}

// An unknown id gives an empty list, not an error.
QVariant AppState::domainsBoundToInstance(const QString& id) const {
  const HostingInstance* instance = instanceWithId(instances_, id);
  return instance ? qmlValue(domainsBoundTo(*instance)) : QVariantList{};
}

// An unknown id does nothing: no page opens.
void AppState::openInstanceWithId(const QString& id) {
  if (const HostingInstance* instance = instanceWithId(instances_, id)) openInstance(*instance);
}

}  // namespace tessal::app
