/*
 * Converts AppState's enumerations to and from their raw text and turns its values into QVariants
 * for QML. Enumerations become QStrings of their raw names, records become QVariantMaps of
 * selected fields, and int64_t becomes double. The header's optional and vector templates call
 * these overloads for each element. runStateNamed and uiModeNamed accept exactly the text that
 * rawValue returns.
 */
#include "AppState/app_state_types.h"

namespace tessal::app {

namespace {

// Passes the length explicitly, so the view need not be NUL-terminated; its bytes are read as
// UTF-8.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// Any value other than advanced maps to easy.
std::string_view rawValue(UiMode mode) { return mode == UiMode::advanced ? "advanced" : "easy"; }

// Exact, case-sensitive match; any other text gives nullopt.
std::optional<UiMode> uiModeNamed(std::string_view text) {
  if (text == "easy") return UiMode::easy;
  if (text == "advanced") return UiMode::advanced;
  return std::nullopt;
}

std::string_view rawValue(RunState state) {
  switch (state) {
    case RunState::idle: return "idle";
    case RunState::serving: return "serving";
    case RunState::paused: return "paused";
    case RunState::error: return "error";
  }
  // Reached only for a value outside the enumerators, which gets an empty view.
  return {};
}

std::optional<RunState> runStateNamed(std::string_view text) {
  // Inverts rawValue by trying each state in turn, so a new RunState must be added to this list as
  // well as to the switch.
  for (RunState s : {RunState::idle, RunState::serving, RunState::paused, RunState::error}) {
    if (rawValue(s) == text) return s;
  }
  return std::nullopt;
}

std::string_view rawValue(HostingPart part) {
  switch (part) {
    case HostingPart::agent: return "agent";
    case HostingPart::tunnel: return "tunnel";
    case HostingPart::vm: return "vm";
    case HostingPart::ingress: return "ingress";
  }
  return {};
}

std::string RemovalRequest::id() const {
  // The mode's text comes from AccountRemoval::rawValue, so the id changes whenever that text
  // does.
  return std::string(AccountRemoval::rawValue(mode)) + (resume ? "-true" : "-false");
}

QVariant qmlValue(bool v) { return v; }
QVariant qmlValue(int v) { return v; }
QVariant qmlValue(const std::string& v) { return text(v); }
QVariant qmlValue(UiMode v) { return text(rawValue(v)); }
QVariant qmlValue(AuthStatus v) {
  switch (v) {
    case AuthStatus::unknown: return QStringLiteral("unknown");
    case AuthStatus::signedOut: return QStringLiteral("signedOut");
    case AuthStatus::signedIn: return QStringLiteral("signedIn");
  }
  return {};
}
QVariant qmlValue(RunState v) { return text(rawValue(v)); }
// Uses the raw text from the destination's info record.
QVariant qmlValue(WindowDestination v) { return text(destinationInfo(v).rawValue); }

QVariant qmlValue(const BrowserLoginPhase& v) {
  // Indexed by kind, so the order must match BrowserLoginPhase::Kind, from idle at 0 to failed at
  // 4.
  static constexpr const char* names[] = {"idle", "waitingForBrowser", "exchanging", "settingUp", "failed"};
  return QVariantMap{
      {"phase", QString::fromLatin1(names[v.kind])}, {"message", text(v.message)}, {"address", text(v.address)}};
}

QVariant qmlValue(const UnopenedPage& v) {
  return QVariantMap{{"message", text(v.message)}, {"address", text(v.address)}};
}

QVariant qmlValue(const RemovalRequest& v) {
  return QVariantMap{{"mode", text(AccountRemoval::rawValue(v.mode))}, {"resume", v.resume}, {"id", text(v.id())}};
}

QVariant qmlValue(const PendingUserKeyPin& v) {
  // The optional name becomes a null QVariant when absent.
  return QVariantMap{{"publicKey", text(v.publicKey)}, {"name", qmlValue(v.name)}, {"fingerprint", text(v.fingerprint)}};
}

QVariant qmlValue(const Session& v) {
  // Only the user's id and email reach QML.
  return QVariantMap{{"userId", text(v.user.id)}, {"email", qmlValue(v.user.email)}};
}

QVariant qmlValue(const MacEnrollment& v) {
  // Only these three fields go into the map; the rest of the enrollment stays out.
  return QVariantMap{{"deviceId", text(v.deviceId)}, {"name", text(v.name)}, {"wgAddress", text(v.wgAddress)}};
}

std::string_view kindName(const AgentManager::State& state) {
  // Indexed by kind, so the order must follow AgentManager::State's enumerators.
  static constexpr const char* names[] = {"stopped", "running", "failed"};
  return names[state.kind];
}

std::string_view kindName(const VMManager::State& state) {
  // Same as the agent's list, with starting at index 1.
  static constexpr const char* names[] = {"stopped", "starting", "running", "failed"};
  return names[state.kind];
}

QVariant qmlValue(const AgentManager::State& v) {
  return QVariantMap{{"state", text(kindName(v))}, {"message", text(v.message)}};
}

QVariant qmlValue(const VMManager::State& v) {
  return QVariantMap{{"state", text(kindName(v))}, {"message", text(v.message)}};
}

QVariant qmlValue(const std::set<int>& v) {
  QVariantList list;
  // A std::set yields its ports in ascending order, so QML gets a sorted list with no duplicates.
  for (int port : v) list.push_back(port);
  return list;
}

// A double is exact only up to 2^53; larger values lose their low digits.
QVariant qmlValue(int64_t v) { return static_cast<double>(v); }  // JavaScript numbers
QVariant qmlValue(double v) { return v; }
QVariant qmlValue(HostingPart v) { return text(rawValue(v)); }

namespace {

// Health names for QML; a value outside the enumerators gets an empty view.
std::string_view healthName(HostingInstance::Health health) {
  switch (health) {
    case HostingInstance::Health::running: return "running";
    case HostingInstance::Health::settingUp: return "settingUp";
    case HostingInstance::Health::error: return "error";
    case HostingInstance::Health::stopped: return "stopped";
  }
  return {};
}

}  // namespace

QVariant qmlValue(const HostingInstance& v) {
  // shortName and health are computed by HostingInstance rather than read from stored fields; an
  // optional field goes through the header's template and comes out null when empty.
  return QVariantMap{{"id", text(v.id)},
                     {"instanceId", text(v.instanceId)},
                     {"templateId", text(v.templateId)},
                     {"version", qmlValue(v.version)},
                     {"desiredState", text(v.desiredState)},
                     {"observedState", qmlValue(v.observedState)},
                     {"runtimeType", qmlValue(v.runtimeType)},
                     {"shortName", text(v.shortName())},
                     {"health", text(healthName(v.health()))}};
}

QVariant qmlValue(const HostingDomain& v) {
  return QVariantMap{{"id", text(v.id)},
                     {"domain", text(v.domain)},
                     {"observedStatus", qmlValue(v.observedStatus)},
                     {"boundInstanceId", qmlValue(v.boundInstanceId)},
                     {"boundLocalPort", qmlValue(v.boundLocalPort)},
                     {"certObservedState", qmlValue(v.certObservedState)},
                     {"certExpiresAt", qmlValue(v.certExpiresAt)},
                     {"basicAuthUser", qmlValue(v.basicAuthUser)}};
}

QVariant qmlValue(const Device& v) {
  return QVariantMap{{"id", text(v.id)},
                     {"name", qmlValue(v.name)},
                     {"deviceType", qmlValue(v.deviceType)},
                     {"platform", qmlValue(v.platform)},
                     {"agentVersion", qmlValue(v.agentVersion)},
                     {"isSetupComplete", qmlValue(v.isSetupComplete)},
                     {"lastAliveAt", qmlValue(v.lastAliveAt)}};
}

QVariant qmlValue(const DeviceTraffic& v) {
  return QVariantMap{{"totalRx", qmlValue(v.totalRx)},
                     {"totalTx", qmlValue(v.totalTx)},
                     {"totalBytes", qmlValue(v.totalBytes)},
                     {"error", qmlValue(v.error)}};
}

QVariant qmlValue(const BillingUsage& v) {
  // These plan, usage and over-limit figures go straight into the map, with no qmlValue call.
  return QVariantMap{{"includedTrafficGb", v.plan.includedTrafficGb},
                     {"trafficGbMonth", v.usage.trafficGbMonth},
                     {"overLimitTraffic", v.overLimit.traffic}};
}

}  // namespace tessal::app
