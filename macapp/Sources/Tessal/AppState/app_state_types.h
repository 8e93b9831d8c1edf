#pragma once
// The nested types of AppState, and how its published values reach QML:
// enumerations as their raw text, records as maps of what views may show
// (never a token or a private key), lists element by element.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Auth/session.h"
#include "Models/device.h"
#include "Models/enrollment_store.h"
#include "Models/hosting_domain.h"
#include "Models/hosting_instance.h"
#include "Models/traffic_client.h"
#include "Stack/agent_manager.h"
#include "Stack/vm_manager.h"
#include "AppState/removal_marker.h"
#include "AppState/window_destination.h"

namespace tessal::app {

enum class UiMode { easy, advanced };
enum class AuthStatus { unknown, signedOut, signedIn };
enum class RunState { idle, serving, paused, error };
enum class HostingPart { agent, tunnel, vm, ingress };

std::string_view rawValue(UiMode mode);
std::optional<UiMode> uiModeNamed(std::string_view text);
std::string_view rawValue(RunState state);
std::optional<RunState> runStateNamed(std::string_view text);
std::string_view rawValue(HostingPart part);
// "stopped", "running", "failed" (and the VM's "starting").
std::string_view kindName(const AgentManager::State& state);
std::string_view kindName(const VMManager::State& state);

struct BrowserLoginPhase {
  enum Kind { idle, waitingForBrowser, exchanging, settingUp, failed } kind = idle;
  // failed: why; waitingForBrowser: why no browser could be opened, if so.
  std::string message;
  // waitingForBrowser, where no browser could be opened: the page to open by hand.
  std::string address;
  static BrowserLoginPhase failure(std::string text) { return {failed, std::move(text), {}}; }
  bool operator==(const BrowserLoginPhase&) const = default;
};

// A page that was to open in the browser where none opened: why, and the
// address to open by hand.
struct UnopenedPage {
  std::string message;
  std::string address;
  bool operator==(const UnopenedPage&) const = default;
};

struct PendingUserKeyPin {
  std::string publicKey;
  std::optional<std::string> name;
  std::string fingerprint;
  bool operator==(const PendingUserKeyPin&) const = default;
};

struct RemovalRequest {
  AccountRemoval::Mode mode;
  bool resume = false;
  // "<mode>-true|false", e.g. "leaveAccount-true".
  std::string id() const;
  bool operator==(const RemovalRequest&) const = default;
};

QVariant qmlValue(bool v);
QVariant qmlValue(int v);
QVariant qmlValue(const std::string& v);
QVariant qmlValue(UiMode v);
QVariant qmlValue(AuthStatus v);
QVariant qmlValue(RunState v);
QVariant qmlValue(WindowDestination v);
QVariant qmlValue(const BrowserLoginPhase& v);
QVariant qmlValue(const UnopenedPage& v);
QVariant qmlValue(const RemovalRequest& v);
QVariant qmlValue(const PendingUserKeyPin& v);
QVariant qmlValue(const Session& v);
QVariant qmlValue(const MacEnrollment& v);
QVariant qmlValue(const AgentManager::State& v);
QVariant qmlValue(const VMManager::State& v);
QVariant qmlValue(const std::set<int>& v);
QVariant qmlValue(int64_t v);
QVariant qmlValue(double v);
QVariant qmlValue(HostingPart v);
QVariant qmlValue(const HostingInstance& v);
QVariant qmlValue(const HostingDomain& v);
QVariant qmlValue(const Device& v);
QVariant qmlValue(const DeviceTraffic& v);
QVariant qmlValue(const BillingUsage& v);

template <class T>
QVariant qmlValue(const std::optional<T>& v) {
  return v ? qmlValue(*v) : QVariant();
}

template <class T>
QVariant qmlValue(const std::vector<T>& v) {
  QVariantList list;
  for (const auto& item : v) list.push_back(qmlValue(item));
  return list;
}

}  // namespace tessal::app
