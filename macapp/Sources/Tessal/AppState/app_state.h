#pragma once
// The app's one observable state: sign-in, this computer's enrolment, the
// local hosting stack and the cloud's hosting data, with the actions the
// tray, the main window and the set-up screens call. Lives on the main
// thread; every published property has its own change signal, and every
// published change also emits changed() (the tray re-derives from it).
// Long work runs in main-thread tasks that hop off the thread for sockets
// and files and come back to change state.
//
// The managers of hosting belong to it for its whole life; their callbacks
// hold it only through their own lifetime, which ends with it.

#include <QObject>
#include <QVariant>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Auth/desktop_auth.h"
#include "Auth/session.h"
#include "Auth/session_store.h"
#include "Auth/supabase_auth_client.h"
#include "Config/app_config.h"
#include "Core/cancel.h"
#include "Core/places.h"
#include "Core/scheduler.h"
#include "Core/secret_store.h"
#include "Core/user_defaults.h"
#include "Models/device.h"
#include "Models/enrollment_client.h"
#include "Models/enrollment_store.h"
#include "Models/hosting_domain.h"
#include "Models/hosting_instance.h"
#include "Models/traffic_client.h"
#include "Platform/KeepAwake/inhibitor.h"
#include "Platform/docker_engine.h"
#include "Platform/mac_info.h"
#include "Platform/path_monitor.h"
#include "Platform/tcp_probe.h"
#include "Stack/agent_manager.h"
#include "Stack/helper_approval.h"
#include "Stack/helper_client.h"
#include "Stack/helper_registration.h"
#include "Stack/host_services_follower.h"
#include "Stack/ingress_forwarder.h"
#include "Stack/power_assertion_manager.h"
#include "Stack/reachability_monitor.h"
#include "Stack/store_engine_objects.h"
#include "Stack/vm_load_monitor.h"
#include "Stack/vm_manager.h"
#include "AppState/app_state_types.h"
#include "AppState/derived_status.h"
#include "AppState/hosting_parts.h"
#include "AppState/removal_marker.h"
#include "AppState/shell_actions.h"
#include "Platform/url_opener.h"
#include "AppState/window_destination.h"
#include "common/host_engine_socket.h"

namespace tessal::app {

// A published property: its reader, its QML reader and a setter that
// publishes only a real change.
#define TESSAL_PUBLISHED(Type, name, Setter)          \
 public:                                              \
  const Type& name() const { return name##_; }        \
  QVariant name##Value() const { return qmlValue(name##_); } \
  void Setter(Type value) {                           \
    if (name##_ == value) return;                     \
    name##_ = std::move(value);                       \
    emit name##Changed();                             \
    emit changed();                                   \
  }                                                   \
                                                      \
 private:                                             \
  Type name##_

class AppState : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant accountUiMode READ accountUiModeValue NOTIFY accountUiModeChanged)
  Q_PROPERTY(QVariant uiModeOverride READ uiModeOverrideValue NOTIFY uiModeOverrideChanged)
  Q_PROPERTY(QVariant status READ statusValue NOTIFY statusChanged)
  Q_PROPERTY(QVariant session READ sessionValue NOTIFY sessionChanged)
  Q_PROPERTY(QVariant errorMessage READ errorMessageValue NOTIFY errorMessageChanged)
  Q_PROPERTY(QVariant actAsDevice READ actAsDeviceValue NOTIFY actAsDeviceChanged)
  Q_PROPERTY(QVariant runState READ runStateValue NOTIFY runStateChanged)
  Q_PROPERTY(QVariant windowSelection READ windowSelectionValue NOTIFY windowSelectionChanged)
  Q_PROPERTY(QVariant devices READ devicesValue NOTIFY devicesChanged)
  Q_PROPERTY(QVariant devicesLoading READ devicesLoadingValue NOTIFY devicesLoadingChanged)
  Q_PROPERTY(QVariant devicesError READ devicesErrorValue NOTIFY devicesErrorChanged)
  Q_PROPERTY(QVariant enrollment READ enrollmentValue NOTIFY enrollmentChanged)
  Q_PROPERTY(QVariant enrolling READ enrollingValue NOTIFY enrollingChanged)
  Q_PROPERTY(QVariant enrollError READ enrollErrorValue NOTIFY enrollErrorChanged)
  Q_PROPERTY(QVariant agentState READ agentStateValue NOTIFY agentStateChanged)
  Q_PROPERTY(QVariant agentError READ agentErrorValue NOTIFY agentErrorChanged)
  Q_PROPERTY(QVariant tunnelUp READ tunnelUpValue NOTIFY tunnelUpChanged)
  Q_PROPERTY(QVariant isOnline READ isOnlineValue NOTIFY isOnlineChanged)
  Q_PROPERTY(QVariant tunnelError READ tunnelErrorValue NOTIFY tunnelErrorChanged)
  Q_PROPERTY(QVariant vmState READ vmStateValue NOTIFY vmStateChanged)
  Q_PROPERTY(QVariant vmOrphanConflict READ vmOrphanConflictValue NOTIFY vmOrphanConflictChanged)
  Q_PROPERTY(QVariant ingressUp READ ingressUpValue NOTIFY ingressUpChanged)
  Q_PROPERTY(QVariant ingressHTTPUp READ ingressHTTPUpValue NOTIFY ingressHTTPUpChanged)
  Q_PROPERTY(QVariant tunnelConfirmedDown READ tunnelConfirmedDownValue NOTIFY tunnelConfirmedDownChanged)
  Q_PROPERTY(QVariant ingressMisses READ ingressMissesValue NOTIFY ingressMissesChanged)
  Q_PROPERTY(QVariant ingressError READ ingressErrorValue NOTIFY ingressErrorChanged)
  Q_PROPERTY(QVariant proxyRefusal READ proxyRefusalValue NOTIFY proxyRefusalChanged)
  Q_PROPERTY(QVariant proxyHolder READ proxyHolderValue NOTIFY proxyHolderChanged)
  Q_PROPERTY(QVariant proxyVolumeOnly READ proxyVolumeOnlyValue NOTIFY proxyVolumeOnlyChanged)
  Q_PROPERTY(QVariant proxyFailure READ proxyFailureValue NOTIFY proxyFailureChanged)
  Q_PROPERTY(QVariant tunnelLink READ tunnelLinkValue NOTIFY tunnelLinkChanged)
  Q_PROPERTY(QVariant localNetworkBlocked READ localNetworkBlockedValue NOTIFY localNetworkBlockedChanged)
  // The engine's bridge address the reachability probe tries ("" while unknown).
  Q_PROPERTY(QString engineBridgeAddress READ engineBridgeAddress NOTIFY localNetworkBlockedChanged)
  // What lets the probe through the firewall this computer runs:
  // {text, command}, read from the machine each time it is asked.
  Q_PROPERTY(QVariantMap bridgeFirewallStep READ bridgeFirewallStep NOTIFY localNetworkBlockedChanged)
  Q_PROPERTY(QVariant sessionExpired READ sessionExpiredValue NOTIFY sessionExpiredChanged)
  Q_PROPERTY(QVariant isRestartingHosting READ isRestartingHostingValue NOTIFY isRestartingHostingChanged)
  Q_PROPERTY(QVariant appsStopping READ appsStoppingValue NOTIFY appsStoppingChanged)
  Q_PROPERTY(QVariant appsError READ appsErrorValue NOTIFY appsErrorChanged)
  Q_PROPERTY(QVariant browserLogin READ browserLoginValue NOTIFY browserLoginChanged)
  // {message, address} of the last page no browser opened for; none while
  // the last one opened (as far as the desktop said) or was dismissed.
  Q_PROPERTY(QVariant unopenedPage READ unopenedPageValue NOTIFY unopenedPageChanged)
  Q_PROPERTY(QVariant removalRequest READ removalRequestValue NOTIFY removalRequestChanged)
  Q_PROPERTY(QVariant leftoverDataBlocksSetup READ leftoverDataBlocksSetupValue NOTIFY leftoverDataBlocksSetupChanged)
  Q_PROPERTY(QVariant instances READ instancesValue NOTIFY instancesChanged)
  Q_PROPERTY(QVariant domains READ domainsValue NOTIFY domainsChanged)
  Q_PROPERTY(QVariant hostingError READ hostingErrorValue NOTIFY hostingErrorChanged)
  Q_PROPERTY(QVariant danglingLocalPorts READ danglingLocalPortsValue NOTIFY danglingLocalPortsChanged)
  Q_PROPERTY(QVariant traffic READ trafficValue NOTIFY trafficChanged)
  Q_PROPERTY(QVariant usage READ usageValue NOTIFY usageChanged)
  Q_PROPERTY(QVariant userKeyPinned READ userKeyPinnedValue NOTIFY userKeyPinnedChanged)
  Q_PROPERTY(QVariant pendingUserKeyPin READ pendingUserKeyPinValue NOTIFY pendingUserKeyPinChanged)
  Q_PROPERTY(QVariant pinError READ pinErrorValue NOTIFY pinErrorChanged)
  Q_PROPERTY(tessal::app::VMLoadMonitor* vmLoad READ vmLoadObject CONSTANT)
  Q_PROPERTY(QObject* shellActions READ shellActionsObject NOTIFY shellActionsChanged)
  // Derived status for the views (app_state_derived.cpp), read anew on every
  // change of the state.
  Q_PROPERTY(bool isSetUp READ isSetUp NOTIFY changed)
  Q_PROPERTY(QVariant brokenParts READ brokenPartsValue NOTIFY changed)
  Q_PROPERTY(bool isHostingFullyUp READ isHostingFullyUp NOTIFY changed)
  Q_PROPERTY(bool tunnelConnected READ tunnelConnected NOTIFY changed)
  Q_PROPERTY(QString tunnelNote READ tunnelNoteText NOTIFY changed)
  Q_PROPERTY(bool canInstall READ canInstall NOTIFY changed)
  Q_PROPERTY(bool hasSystemError READ hasSystemError NOTIFY changed)
  Q_PROPERTY(bool hasTemplateError READ hasTemplateError NOTIFY changed)
  Q_PROPERTY(QVariant hostingVerdict READ hostingVerdictValue NOTIFY changed)
  // What an expired session holds back, for the notices that ask to sign in.
  Q_PROPERTY(QString sessionExpiredText READ sessionExpiredText NOTIFY changed)
  Q_PROPERTY(QString menuBarStatus READ menuBarStatusName NOTIFY changed)
  Q_PROPERTY(QVariant storageFraction READ storageFractionValue NOTIFY changed)
  Q_PROPERTY(QString storagePressure READ storagePressureName NOTIFY changed)
  Q_PROPERTY(QVariant reverseProxies READ reverseProxiesValue NOTIFY changed)
  Q_PROPERTY(QVariant unboundDomains READ unboundDomainsValue NOTIFY changed)
  Q_PROPERTY(QString trafficAllowanceLabel READ trafficAllowanceLabelText NOTIFY changed)
  Q_PROPERTY(QVariant trafficFraction READ trafficFractionValue NOTIFY changed)

 public:
  static constexpr const char* kAccountUiModeKey = "tessal.accountUiMode";
  static constexpr const char* kUiModeOverrideKey = "tessal.uiModeOverride";
  static constexpr uint16_t ingressPort = 8443;
  static constexpr uint16_t ingressHTTPPort = 8080;

  struct Environment {
    Places places;
    UserDefaults& defaults;
    SecretStore& secrets;
    Scheduler& scheduler;
    CloudTransport& transport;
    UrlOpener& urlOpener;
    AppConfig config;
    HostingParts hosting;
    std::unique_ptr<Inhibitor> inhibitor;      // systemInhibitor() in the app
    std::unique_ptr<PathMonitor> pathMonitor;  // none: the netlink watcher
    MacFactSources facts = MacFactSources::system();
    // The root helper's registration as a system service; none: this app's.
    std::shared_ptr<const HelperRegistration> helperRegistration;
    // The host's engine, which holds the apps and the proxy: Pause and Quit
    // stop them there directly (the runner's relay goes with the runner).
    std::string hostEngine = tessal::hostEngineSocket();
    std::function<std::optional<std::string>(const char* name)> environment = [](const char* name) {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  };

  explicit AppState(Environment env);
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Plain members.
  std::function<void()> requestShowWindow;
  std::optional<DesktopAuth::Pending> pendingBrowserLogin;
  // The states of sign-ins a newer start replaced, latest last (a few):
  // their answers are told apart from ones this app never asked for.
  std::vector<std::string> replacedBrowserLogins;

  void setActAsDevice(bool value);
  void setRunState(RunState value);
  // Holds the keep-awake exactly while acting as a device and not paused.
  void updateKeepAwake();

  const AppConfig& config() const { return config_; }
  // The settings store, and where this computer's facts are read (the
  // views gather them off the main thread).
  UserDefaults& defaults() { return env_.defaults; }
  // Whether keep-awake can work on this machine at all.
  bool canKeepAwake() const { return env_.inhibitor->keepsAwake(); }
  QString engineBridgeAddress() const { return QString::fromStdString(vm_.guestIPAddress().value_or("")); }
  QVariantMap bridgeFirewallStep() const;
  const MacFactSources& facts() const { return env_.facts; }
  VMLoadMonitor& vmLoad() { return *vmLoad_; }
  VMLoadMonitor* vmLoadObject() { return vmLoad_.get(); }
  PowerAssertionManager& power() { return *power_; }
  // The shell's update check, login item and quit for the settings pages;
  // none until the shell sets them (and in state tests).
  QObject* shellActionsObject() const { return shellActions_; }
  void setShellActions(ShellActions* actions) {
    if (shellActions_ == actions) return;
    shellActions_ = actions;
    emit shellActionsChanged();
  }

  void setAccountUiMode(UiMode mode);
  void setUiModeOverride(std::optional<UiMode> mode);

  // Session life. restore: the removal marker first, then the stored
  // session (loaded off the main thread) and, when one is there, whether
  // leftover data blocks the set-up, a refresh when due, the profile, the
  // session loop and the hosting autostart.
  void restore();
  // One refresh shared by every caller; a revoked refresh token keeps the
  // user signed in with sessionExpired set.
  Task<void> refreshIfNeeded(bool force);
  Task<void> fetchProfile();
  // At most one forced refresh in 60 s.
  Task<void> forceRefreshAfter401();
  void signOut(std::string reason, bool closeWindow);
  void stopHostingPolling();
  // Closes the app's windows (set by the entry).
  std::function<void()> minimizeToMenuBar;

  // Browser sign-in (app_state_signin.cpp) and enrolment
  // (app_state_enrollment.cpp).
 public:
  // Opens the web app's connect page with a new PKCE challenge.
  Q_INVOKABLE void startBrowserLogin();
  // Cancel: the pending sign-in goes first, so a late callback is refused.
  Q_INVOKABLE void cancelBrowserLogin() {
    pendingBrowserLogin.reset();
    setBrowserLogin({});
  }
  // Any address handed to the app; only the callback of the pending
  // sign-in, younger than 600 s and with its exact state, is taken. One of
  // a sign-in a newer start replaced is refused as such.
  void handleAuthCallback(std::string_view url);
  // Returns at once while an enrolment runs: a second one would create a
  // second device and replace the first one's key. Looks for leftover data
  // itself, and does nothing while there is some.
  Task<void> enrollMac(std::optional<std::string> autoPinFingerprint);
  void forgetEnrollmentKeepingData();
  Task<void> loadDevices();
  Task<void> requestPinUserKey();
  Task<void> confirmPinUserKey();

 private:
  Task<void> completeBrowserLogin(DesktopAuth::Callback callback, DesktopAuth::Pending pending);
  Task<bool> deviceBelongsToSession(std::string deviceId);
  // Works leftoverDataBlocksSetup out from the disk: set while signed in
  // without an enrolment over data of an earlier set-up. Returns it.
  bool updateLeftoverDataBlock();
  void tearDownDeviceLocally();
  void forgetEnrollment(bool resetAgentState);
  Task<void> autoPinUserKey(std::optional<std::string> expectedFingerprint);

 signals:
  void changed();
  void accountUiModeChanged();
  void uiModeOverrideChanged();
  void statusChanged();
  void sessionChanged();
  void errorMessageChanged();
  void actAsDeviceChanged();
  void runStateChanged();
  void windowSelectionChanged();
  void devicesChanged();
  void devicesLoadingChanged();
  void devicesErrorChanged();
  void enrollmentChanged();
  void enrollingChanged();
  void enrollErrorChanged();
  void agentStateChanged();
  void agentErrorChanged();
  void tunnelUpChanged();
  void isOnlineChanged();
  void networkUpChanged();
  void tunnelErrorChanged();
  void vmStateChanged();
  void vmOrphanConflictChanged();
  void ingressUpChanged();
  void ingressHTTPUpChanged();
  void tunnelConfirmedDownChanged();
  void ingressMissesChanged();
  void ingressErrorChanged();
  void proxyRefusalChanged();
  void proxyHolderChanged();
  void proxyVolumeOnlyChanged();
  void proxyFailureChanged();
  void cloudLinkRefusalChanged();
  void cloudUnreachableChanged();
  void tunnelLinkChanged();
  void localNetworkBlockedChanged();
  void sessionExpiredChanged();
  void isRestartingHostingChanged();
  void appsStoppingChanged();
  void appsErrorChanged();
  void browserLoginChanged();
  void unopenedPageChanged();
  void removalRequestChanged();
  void leftoverDataBlocksSetupChanged();
  void instancesChanged();
  void domainsChanged();
  void hostingErrorChanged();
  void danglingLocalPortsChanged();
  void trafficChanged();
  void usageChanged();
  void userKeyPinnedChanged();
  void pendingUserKeyPinChanged();
  void pinErrorChanged();
  void shellActionsChanged();

  // The published state, in the order of the model's table.
  TESSAL_PUBLISHED(UiMode, accountUiMode, publishAccountUiMode){UiMode::easy};
  TESSAL_PUBLISHED(std::optional<UiMode>, uiModeOverride, publishUiModeOverride);
  TESSAL_PUBLISHED(AuthStatus, status, setStatus){AuthStatus::unknown};
  TESSAL_PUBLISHED(std::optional<Session>, session, setSession);
  TESSAL_PUBLISHED(std::optional<std::string>, errorMessage, setErrorMessage);
  TESSAL_PUBLISHED(bool, actAsDevice, publishActAsDevice){false};
  TESSAL_PUBLISHED(RunState, runState, publishRunState){RunState::idle};
  TESSAL_PUBLISHED(WindowDestination, windowSelection, setWindowSelection){WindowDestination::overview};
  TESSAL_PUBLISHED(std::vector<Device>, devices, setDevices);
  TESSAL_PUBLISHED(bool, devicesLoading, setDevicesLoading){false};
  TESSAL_PUBLISHED(std::optional<std::string>, devicesError, setDevicesError);
  TESSAL_PUBLISHED(std::optional<MacEnrollment>, enrollment, setEnrollment);
  TESSAL_PUBLISHED(bool, enrolling, setEnrolling){false};
  TESSAL_PUBLISHED(std::optional<std::string>, enrollError, setEnrollError);
  TESSAL_PUBLISHED(AgentManager::State, agentState, setAgentState);
  TESSAL_PUBLISHED(std::optional<std::string>, agentError, setAgentError);
  TESSAL_PUBLISHED(bool, tunnelUp, setTunnelUp){false};
  TESSAL_PUBLISHED(bool, isOnline, setIsOnline){true};
  // The path monitor's word alone: a network path exists, whether or not
  // Tessal's service answers on it.
  TESSAL_PUBLISHED(bool, networkUp, setNetworkUp){true};
  TESSAL_PUBLISHED(std::optional<std::string>, tunnelError, setTunnelError);
  TESSAL_PUBLISHED(VMManager::State, vmState, setVmState);
  TESSAL_PUBLISHED(bool, vmOrphanConflict, setVmOrphanConflict){false};
  TESSAL_PUBLISHED(bool, ingressUp, setIngressUp){false};
  TESSAL_PUBLISHED(bool, ingressHTTPUp, setIngressHTTPUp){false};
  TESSAL_PUBLISHED(bool, tunnelConfirmedDown, setTunnelConfirmedDown){false};
  TESSAL_PUBLISHED(int, ingressMisses, setIngressMisses){0};
  TESSAL_PUBLISHED(std::optional<std::string>, ingressError, setIngressError);
  // Why the agent cannot take the engine's ingress proxy (another store's
  // mark is on it); checked with every hosting poll.
  TESSAL_PUBLISHED(std::optional<std::string>, proxyRefusal, setProxyRefusal);
  // Whose Tessal that mark is: a user name of this computer; none when no
  // user was found (an earlier set-up left the proxy, or no home held the
  // volume's store).
  TESSAL_PUBLISHED(std::optional<std::string>, proxyHolder, setProxyHolder);
  TESSAL_PUBLISHED(bool, proxyVolumeOnly, setProxyVolumeOnly){false};
  // Caddy's own first error line while the store's proxy stops because it
  // refused its configuration; checked with every hosting poll.
  TESSAL_PUBLISHED(std::optional<std::string>, proxyFailure, setProxyFailure);
  // The HTTP status with which the cloud turns the running agent's link
  // away (401, 403), as the agent reports it; none while it is not refused
  // or not known. Checked with every hosting poll.
  TESSAL_PUBLISHED(std::optional<int>, cloudLinkRefusal, setCloudLinkRefusal);
  // The running agent's link has not reached the cloud for long
  // (kCloudUnreachableAfter), though it is not refused: the last dial's HTTP
  // status, 0 for none. Checked with every hosting poll.
  TESSAL_PUBLISHED(std::optional<int>, cloudUnreachable, setCloudUnreachable);
  // What the tunnel's handshakes say, as the watchdog last read them.
  TESSAL_PUBLISHED(TunnelLink, tunnelLink, setTunnelLink){TunnelLink::waiting};
  TESSAL_PUBLISHED(bool, localNetworkBlocked, setLocalNetworkBlocked){false};
  TESSAL_PUBLISHED(bool, sessionExpired, setSessionExpired){false};
  TESSAL_PUBLISHED(bool, isRestartingHosting, setIsRestartingHosting){false};
  // The store's containers are being stopped (pause, quit, sign-out).
  TESSAL_PUBLISHED(bool, appsStopping, setAppsStopping){false};
  // Why the apps did not stop or come back; cleared by the next pause or resume.
  TESSAL_PUBLISHED(std::optional<std::string>, appsError, setAppsError);
  TESSAL_PUBLISHED(BrowserLoginPhase, browserLogin, setBrowserLogin);
  TESSAL_PUBLISHED(std::optional<UnopenedPage>, unopenedPage, setUnopenedPage);
  TESSAL_PUBLISHED(std::optional<RemovalRequest>, removalRequest, setRemovalRequest);
  TESSAL_PUBLISHED(bool, leftoverDataBlocksSetup, setLeftoverDataBlocksSetup){false};
  TESSAL_PUBLISHED(std::vector<HostingInstance>, instances, setInstances);
  TESSAL_PUBLISHED(std::vector<HostingDomain>, domains, setDomains);
  TESSAL_PUBLISHED(std::optional<std::string>, hostingError, setHostingError);
  TESSAL_PUBLISHED(std::set<int>, danglingLocalPorts, setDanglingLocalPorts);
  TESSAL_PUBLISHED(std::optional<DeviceTraffic>, traffic, setTraffic);
  TESSAL_PUBLISHED(std::optional<BillingUsage>, usage, setUsage);
  TESSAL_PUBLISHED(bool, userKeyPinned, setUserKeyPinned){false};
  TESSAL_PUBLISHED(std::optional<PendingUserKeyPin>, pendingUserKeyPin, setPendingUserKeyPin);
  TESSAL_PUBLISHED(std::optional<std::string>, pinError, setPinError);

 public:
  // Plain state the supervision, the watchdog and the poll share.
  std::optional<std::string> ingressTargetIP;
  std::optional<ContinuousClock::time_point> lastTunnelRepair;
  // When the running tunnel was started (its handshakes start afresh).
  std::optional<ContinuousClock::time_point> tunnelUpSince;
  // The firewall this computer runs and what iptables works on, read by the
  // watchdog while the tunnel gets no answer (the process table is not read
  // on every status).
  Firewall silentTunnelFirewall = Firewall::unknown;
  IptablesBackend silentTunnelIptables = IptablesBackend::nftables;
  bool tunnelStartInFlight = false;
  bool tunnelStartAttempted = false;
  std::optional<std::string> pendingSetupFingerprint;
  std::optional<std::chrono::system_clock::time_point> lastTrafficFetch;
  bool refreshTokenRevoked = false;
  std::optional<ContinuousClock::time_point> lastForcedRefresh;
  std::vector<ContinuousClock::time_point> recentAgentRetries;
  std::optional<std::string> agentStartedGateway;
  // Who holds the proxy's volume: found once for its mark and kept while the
  // volume keeps that mark (finding it opens every home folder).
  std::optional<StoreEngineObjects::VolumeHolder> proxyVolumeHolder;

 private:
  Task<void> restoreSession(Cancel alive);
  Task<void> refreshOnce(Session session, Cancel alive);
  void startSessionRefresh();
  Task<void> sessionLoop(Cancel loop, Cancel alive);
  void persist(const Session& session);

  // Once per device, when this computer has a model name (enrolment).
  Task<void> reportDeviceModelIfNeeded();

  // Hosting poll (app_state_poll.cpp): while enrolled, the cloud's picture
  // of this device's hosting every 6 s, the account's device list every
  // fifth round (a device deleted elsewhere is torn down here) and the
  // month's traffic every fiftieth.
 public:
  // Starts the loop once, on an enrolled computer.
  Q_INVOKABLE void startHostingPolling();
  // loadHosting for the views, which do not wait for it.
  Q_INVOKABLE void startLoadingHosting() { loadHosting(); }
  // Never fails: an error lands in hostingError.
  Task<void> loadHosting();
  // At most once a minute unless forced; errors are silent.
  Task<void> loadTraffic(bool force);

 private:
  Task<void> hostingLoop(Cancel loop, Cancel alive);
  Task<void> probeLocalPorts();
  // Whose mark the engine's ingress proxy carries, while agent and engine run.
  Task<void> checkIngressProxy();
  Task<void> checkCloudLink();
  Task<void> verifyEnrollmentExists();

  // Account-removal support (app_state_removal_support.cpp), for the
  // removal procedure and its sheet.
 public:
  struct RemovalError {
    // engineUnusable: the engine's objects could not even be listed.
    enum class Kind { dataRemains, offline, engineUnusable };
    Kind kind;
    std::vector<std::string> names;  // dataRemains: what could not be deleted
    EngineAccess engine = EngineAccess::usable;  // engineUnusable: why
    EngineUser engineUser;  // engineUnusable: the user as the engine's check found it
    // engineUnusable: ends where the command that helps follows.
    QString description() const;
    // engineUnusable: for an administrator to run as root; "" otherwise.
    QString command() const;
  };
  // registered: the account lists this computer; gone: it does not, or
  // this computer is not enrolled; unknown: no session or no list.
  enum class RemovalServerStatus { registered, gone, unknown };
  Task<RemovalServerStatus> removalServerStatus();
  // A device already gone from the account counts as deleted.
  Task<ApiResult<void>> removalDeleteDeviceOnServer();
  // Resumes the enrolment the leftover data had blocked.
  Q_INVOKABLE void leftoverCleanupFinished();
  // The removal sheet's procedure for the current request, owned by the
  // caller (QML); made by the shell, which owns the owner authenticator.
  std::function<std::unique_ptr<QObject>(const RemovalRequest&)> makeRemovalProcedure;
  Q_INVOKABLE QObject* removalProcedure();
  // Data of an earlier set-up blocks this one: the removal sheet for it,
  // in the main window.
  Q_INVOKABLE void reviewLeftovers() {
    setRemovalRequest(RemovalRequest{AccountRemoval::Mode::clearLeftovers, false});
    if (requestShowWindow) requestShowWindow();
  }
  // The removal sheet closed.
  Q_INVOKABLE void clearRemovalRequest() { setRemovalRequest(std::nullopt); }
  // A sidebar row, or the window shell after a change of mode; an unknown
  // name changes nothing.
  Q_INVOKABLE void selectDestination(const QString& name) {
    if (auto d = destinationNamed(name.toStdString())) setWindowSelection(*d);
  }
  // The sheet's "Close" after a finished removal.
  Q_INVOKABLE void closeToMenuBar() {
    if (minimizeToMenuBar) minimizeToMenuBar();
  }
  const HelperRegistration& helperRegistration() const { return *env_.helperRegistration; }
  // A follower of the helper's registration for one view, owned by the
  // caller (QML).
  Q_INVOKABLE QObject* helperApproval() {
    return new HelperApproval(env_.scheduler, env_.helperRegistration);
  }
  // A follower of the host services for one view, owned by the caller (QML).
  Q_INVOKABLE QObject* hostServicesFollower() {
    return new HostServicesFollower(env_.scheduler, HostServicesReader::forPlaces(env_.places));
  }
  // What the removal's stop of hosting and its files reach.
  HostingAgent& agent() { return agent_; }
  HostingVM& vm() { return vm_; }
  const Places& places() const { return env_.places; }
  Scheduler& scheduler() { return env_.scheduler; }
  void stopIngress();

 public:
  // Derived status (app_state_derived.cpp): computed on every read from the
  // published state.
  bool isSetUp() const;
  std::vector<HostingPart> brokenParts() const;
  bool isHostingFullyUp() const;
  bool tunnelConnected() const;
  std::string tunnelNote() const;
  std::optional<CloudTrouble> cloudTrouble() const;
  bool canInstall() const;
  bool hasSystemError() const;
  bool hasTemplateError() const;
  HostingVerdict hostingVerdict() const;
  MenuBarStatus menuBarStatus() const;
  std::optional<double> storageFraction() const;
  StoragePressure storagePressure() const;
  std::vector<ReverseProxy> reverseProxies() const;
  std::vector<HostingDomain> unboundDomains() const;
  std::vector<HostingDomain> domainsBoundTo(const HostingInstance& instance) const;
  std::string trafficAllowanceLabel() const;
  std::optional<double> trafficFraction() const;
  // The pages below open in the browser; where none opens, unopenedPage
  // says why and gives the address.
  void openInstance(const HostingInstance& instance);
  Q_INVOKABLE void openStore();
  // The dashboard's own address.
  Q_INVOKABLE void openDashboard() { openPage(config_.dashboardURL); }
  // This computer's page of the dashboard; the dashboard itself when not
  // enrolled.
  Q_INVOKABLE void openDashboardDevicePage();
  // The dashboard's page of the account's keys, to compare a fingerprint.
  Q_INVOKABLE void openAccountKeysPage();
  Q_INVOKABLE void dismissUnopenedPage() { setUnopenedPage(std::nullopt); }
  // Why no browser opened, with what to do by hand: "… (why). Open this
  // address in a browser on this computer<purpose>:".
  static std::string noBrowserText(const QString& why, std::string_view purpose = {});
  std::string diagnosticSummary() const;

  // The same for the views.
  QVariant brokenPartsValue() const { return qmlValue(brokenParts()); }
  QString tunnelNoteText() const { return QString::fromStdString(tunnelNote()); }
  QVariant hostingVerdictValue() const;
  QString sessionExpiredText() const;
  QString menuBarStatusName() const;
  QVariant storageFractionValue() const { return qmlValue(storageFraction()); }
  QString storagePressureName() const;
  QVariant reverseProxiesValue() const;
  QVariant unboundDomainsValue() const { return qmlValue(unboundDomains()); }
  QString trafficAllowanceLabelText() const { return QString::fromStdString(trafficAllowanceLabel()); }
  QVariant trafficFractionValue() const { return qmlValue(trafficFraction()); }
  // By the instance's id ("id" of its value); nothing for an unknown one.
  Q_INVOKABLE QVariant domainsBoundToInstance(const QString& id) const;
  Q_INVOKABLE void openInstanceWithId(const QString& id);
  Q_INVOKABLE QString diagnosticSummaryText() const { return QString::fromStdString(diagnosticSummary()); }

 private:
  StatusSnapshot statusSnapshot() const;
  void openPage(const QUrl& page);

 public:

  // Hosting start, pause and tunnel. The start on an enrolled computer:
  // the VM runner and the hosting poll at once, then the agent, the tunnel
  // and the state "active" in one task. With a revoked session nothing
  // starts, and what the start began stops again when the install token's
  // refusal reveals one.
  void maybeAutostartAgent();
  Q_INVOKABLE void togglePause();
  // (Re)starts the agent with a fresh install token; false when it was not
  // started.
  Task<bool> startAgent();
  Task<void> startTunnel();
  Task<void> stopTunnel();
  // Quit: the agent, the VM runner and the HTTPS forwarder stop, then the
  // store's containers (off the main thread, the status saying so), then
  // exitApp. The tunnel stays up (the root helper keeps it) and the HTTP
  // forwarder's listener ends with the process. A second call while one
  // runs does nothing.
  Q_INVOKABLE void quit();
  // Ends the event loop (set by the shell); called once.
  std::function<void()> exitApp;
  // The longest a quit waits for the apps' stop.
  static constexpr std::chrono::seconds kQuitBound{20};
  // The process is ending without quit() (a signal): the same stops, the
  // containers' in a blocking wait, since no loop runs any more.
  void stopForQuit();
  static constexpr const char* kTunnelAllowedIPs = "10.137.0.1/32";
  static constexpr const char* kTunnelGateway = "10.137.0.1";

 private:
  Task<void> bringHostingUp();
  // The refresh token is revoked: no agent starts (and no retry) and the
  // tunnel stops, until a sign-in.
  void waitForSignIn();
  // Revoked with no agent running: nothing of hosting is to be repaired.
  bool waitingForSignIn() const;
  Task<void> standDownUntilSignIn();
  Task<void> resumeHosting();
  Task<void> pauseHosting();
  Task<void> patchDeviceState(std::string state);
  // The store's containers in the host's engine (app_state_apps.cpp): the
  // stop of pause, quit and sign-out, and the start of resume and of
  // hosting's start. startApps is false when the engine does not answer
  // and a pause had stopped apps: they stay paused, nothing is lost.
  Task<void> stopApps(bool forPause);
  Task<bool> startApps();
  Task<void> stopAppsThenExit();
  Task<void> exitAfterBound();
  void exitOnce();
  // The named tool in the bundle's helpers folder when it is an executable file.
  std::optional<std::string> bundledHelper(const char* name) const;

  void applyAgentState(const AgentManager::State& state);
  void applyVMState(const VMManager::State& state);

  // Supervision (app_state_supervision.cpp) and the watchdog's probe
  // (app_state_watchdog.cpp).
  void maybeStartIngress();
  void maybeRefreshAgentGateway();
  void scheduleAgentRetryIfHosting();
  void probeVMReachability();

 public:
  // Supervision (app_state_supervision.cpp): restarts the user asks for and
  // the leftover runner's recovery. A restart does nothing while another
  // one runs.
  void restartHosting();
  void restartPart(HostingPart part);
  // By the part's raw value ("agent", "tunnel", "vm", "ingress"); another
  // name does nothing.
  Q_INVOKABLE void restartPartNamed(const QString& name);
  Q_INVOKABLE void repairHosting();
  Q_INVOKABLE void recoverOrphanVM();
  // The shared restart sequence, in its own order whatever the list's.
  Task<void> runRestart(std::vector<HostingPart> parts);
  // (Re)starts both forwarders towards the guest, the HTTPS one first.
  Task<void> startIngress();
  // Watchdog (app_state_watchdog.cpp): first after 15 s, then 20 s after
  // each tick; stopHostingPolling ends it.
  void startHostingWatchdog();

 private:
  Task<void> agentRetryLater(Cancel alive);
  Task<void> restartHostingSteps(Cancel alive);
  Task<void> watchdogLoop(Cancel loop, Cancel alive);
  Task<void> watchdogTick();
  bool ingressIsServing() const;
  Task<void> probeLoop(Cancel loop, Cancel alive);
  // Whether a probe's answer ended the loop.
  bool probeAnswered(ProbeResult result);

  Environment env_;
  AppConfig config_;
  SupabaseAuthClient auth_;
  EnrollmentClient enroll_;
  SessionStore sessionStore_;
  EnrollmentStore enrollmentStore_;
  HostingAgent& agent_;
  HostingVM& vm_;
  HelperClient helper_;
  std::unique_ptr<PowerAssertionManager> power_;
  std::unique_ptr<ReachabilityMonitor> reachability_;
  IngressForwarder ingress_;
  IngressForwarder ingressHTTP_;
  std::unique_ptr<VMLoadMonitor> vmLoad_;
  QMetaObject::Connection vmLoadForwarder_;
  std::optional<Task<void>> refreshInFlight_;
  // The launch's restore of the stored session, read off the main thread.
  std::optional<Task<void>> sessionRestore_;
  std::optional<CancelScope> sessionRefreshTask_;
  std::optional<CancelScope> hostingTask_;
  std::optional<CancelScope> watchdogTask_;
  std::optional<CancelScope> probeTask_;
  ShellActions* shellActions_ = nullptr;
  // How many containers the last pause stopped; quit() is under way.
  size_t appsStoppedByPause_ = 0;
  bool quitting_ = false;
  bool exited_ = false;
  CancelScope scope_;  // last: its end stops every loop first
};

#undef TESSAL_PUBLISHED

}  // namespace tessal::app
