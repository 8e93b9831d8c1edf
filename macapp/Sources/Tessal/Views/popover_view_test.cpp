#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "Design/theme.h"
#include "AppState/menu_bar_status.h"
#include "Platform/docker_engine.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/scripted_engine.h"
#include "tests/support/app/view_harness.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using Health = HostingInstance::Health;

MacEnrollment enrolled() { return {"device-7", "host", "", "10.137.0.7", "", "127.0.0.1", 51820}; }

HostingInstance instance(std::string name, Health health, std::optional<std::string> runtime = std::nullopt) {
  HostingInstance out{.id = "id-" + name, .instanceId = name + "-a1b2", .templateId = name, .runtimeType = runtime};
  switch (health) {
    case Health::running: out.desiredState = "running", out.observedState = "installed"; break;
    case Health::settingUp: out.desiredState = "running"; break;
    case Health::error: out.desiredState = "error"; break;
    case Health::stopped: out.desiredState = "stopped"; break;
  }
  return out;
}

// The popover over the app's state, its header set as the tray controller
// sets it. Its height follows its content, as in the tray.
struct Popover {
  Popover() { h_.start(); }

  void show() {
    h_.show("PopoverView", {340, 400});
    h_.window().root()->resetHeight();
    fit();
  }
  // The window takes the content's height, as the tray's does.
  void fit() {
    h_.window().view().grabWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return h_.window().view().height() == qRound(root()->height()); }, 5000));
  }
  void press(const QString& name) {
    fit();
    h_.press(name);
  }
  QQuickItem* root() { return h_.window().root(); }
  // The header's word and tone as the tray controller derives them; the
  // visible texts after a frame.
  QStringList texts() {
    const TraySnapshot snapshot = traySnapshot(h_.app());
    root()->setProperty("statusWord", QString::fromStdString(statusLabel(snapshot)));
    root()->setProperty("pillTone", static_cast<int>(headerPillTone(snapshot)));
    fit();
    return h_.texts();
  }

  void signIn() {
    AppState& app = h_.app();
    app.setStatus(AuthStatus::signedIn);
    app.setSession(Session{"access", "refresh", h_.f.scheduler.wallNow() + 3600s, {"user-1", "user@cloud.localhost"}});
  }
  void setUp() {
    signIn();
    h_.app().setEnrollment(enrolled());
    h_.app().setUserKeyPinned(true);
    h_.app().setActAsDevice(true);
  }
  // Everything up: installing is possible.
  void hostingUp() {
    AppState& app = h_.app();
    app.setAgentState({AgentManager::State::running, {}});
    app.setTunnelUp(true);
    app.setTunnelLink(TunnelLink::connected);
    app.setIngressUp(true);
    app.setIngressHTTPUp(true);
    app.setVmState({VMManager::State::running, {}});
  }
  void appsAndTraffic() {
    AppState& app = h_.app();
    app.setInstances({instance("web", Health::running), instance("db", Health::error),
                      instance("cache", Health::settingUp), instance("api", Health::stopped),
                      instance("backup", Health::running, "system")});
    app.setDomains({{.id = "d1", .domain = "web.alice.tessal.example", .boundInstanceId = "web-a1b2"}});
    app.setTraffic(DeviceTraffic{.totalRx = 12'000'000'000, .totalTx = 345'678'901, .totalBytes = 12'345'678'901});
    app.setUsage(BillingUsage{.plan = {.includedTrafficGb = 100}});
  }

  // A state anew whose sampler reads an engine with its data root on a
  // filesystem of `space`, sampled once.
  void engineOnDisk(VolumeSpace space) {
    engine_.emplace(h_.f.places.root() / "engine.sock", "/srv/engine-data", 1'000'000'000);
    testing::useEngine(h_.f, *engine_, space);
    h_.start();
    h_.app().vmLoadObject()->start();
    ASSERT_TRUE(h_.settle([&] { return h_.app().vmLoad().diskFree().has_value(); }, std::chrono::milliseconds(0)));
  }

  std::optional<testing::ScriptedEngine> engine_;  // outlives the state that asks it
  testing::ViewHarness h_;
};

const QStringList kClosingRow{"[More\u2026]", "[Quit]"};
const QString kMark = "Tessal";  // the logo's word mark
const QString kPitch = "Run your own apps on this computer.";
const QStringList kCheckpoints{"Setting up this computer", "Signed in", "Added as a device",
                               "Connected to the Tessal network", "Ready to run apps"};

TEST(PopoverViewTest, EachStateShowsItsSectionNoticesAndActions) {
  struct Row {
    const char* grab;
    std::function<void(Popover&)> prepare;
    QStringList texts;
  };
  const QStringList apps{"YOUR APPS", "D", "db", "No web address", "C", "cache", "No web address", "A", "api",
                         "No web address", "B", "backup", "Running on this computer", "W", "web",
                         "web.alice.tessal.example"};
  const QStringList traffic{"TRAFFIC THIS MONTH", "12 GB", "of 100 GB included", "\u2193 12 GB", "\u2191 346 MB",
                            "counted at the gateway, every 15 min"};
  const QStringList noApps{"YOUR APPS", "Nothing running yet. Install your first app.", "TRAFFIC THIS MONTH",
                           "No numbers yet."};
  const QStringList installOff{"[Install an app](off)"};
  const Row rows[] = {
      {"PopoverSignedOut", [](auto& t) { t.h_.app().setStatus(AuthStatus::signedOut); },
       QStringList{kMark, "SIGNED OUT", kPitch, "[Sign in with the browser]"} + kClosingRow},
      {"PopoverWaitingForBrowser",
       [](auto& t) {
         t.h_.app().setStatus(AuthStatus::signedOut);
         t.h_.app().setBrowserLogin({BrowserLoginPhase::waitingForBrowser});
       },
       QStringList{kMark, "SIGNED OUT", kPitch, "Waiting for the browser",
                   "Press connect in the browser. We take it from there.", "[Cancel]"} +
           kClosingRow},
      {"PopoverNoBrowser",
       [](auto& t) {
         t.h_.app().setStatus(AuthStatus::signedOut);
         t.h_.app().setBrowserLogin(
             {BrowserLoginPhase::waitingForBrowser, "No web browser could be opened (why).", "http://127.0.0.1:9/c"});
       },
       QStringList{kMark, "SIGNED OUT", kPitch, "Waiting for the browser", "No web browser could be opened (why).",
                   "http://127.0.0.1:9/c", "[Cancel]"} +
           kClosingRow},
      {"PopoverSigningIn",
       [](auto& t) {
         t.h_.app().setStatus(AuthStatus::signedOut);
         t.h_.app().setBrowserLogin({BrowserLoginPhase::exchanging});
       },
       QStringList{kMark, "SIGNED OUT", kPitch, "Signing you in"} + kClosingRow},
      {"PopoverSignInFailed",
       [](auto& t) {
         t.h_.app().setStatus(AuthStatus::signedOut);
         t.h_.app().setBrowserLogin(BrowserLoginPhase::failure("<b>No</b> such sign-in."));
       },
       QStringList{kMark, "SIGNED OUT", kPitch, "That did not work", "<b>No</b> such sign-in.", "[Try again]"} +
           kClosingRow},
      {"PopoverSettingUpBlocked",
       [](auto& t) {
         t.h_.f.helper->current = HelperServiceStatus::requiresApproval;
         t.signIn();
         t.h_.app().setLeftoverDataBlocksSetup(true);
         t.h_.app().setEnrollError("This account has reached its device limit.");
       },
       QStringList{kMark, "SETTING UP"} + kCheckpoints +
           QStringList{"Old data is still on this computer",
                       "An earlier setup left its data here. It has to be deleted before this computer can be set up.",
                       "[Review and delete\u2026]", "Install Tessal's tunnel helper",
                       "This computer asks once, for an administrator\u2019s password. Without it this computer "
                       "cannot serve anything.",
                       "[Approve the helper\u2026]", "Setup stopped", "This account has reached its device limit."} +
           kClosingRow},
      {"PopoverSessionExpired",
       [](auto& t) {
         t.setUp();
         t.h_.app().setSessionExpired(true);
       },
       QStringList{kMark, "SIGN IN AGAIN", "Sign in again",
                   "Hosting can't start until you sign in. This computer stays set up, so hosting starts as soon as "
                   "you do.",
                   "[Sign in with the browser]", "YOUR APPS", "Your apps show here again once you sign in.",
                   "TRAFFIC THIS MONTH", "No numbers yet."} +
           installOff + QStringList{"[Pause]"} + kClosingRow},
      {"PopoverSessionExpiredWhileHosting",
       [](auto& t) {
         t.setUp();
         t.hostingUp();
         t.appsAndTraffic();
         t.h_.app().setSessionExpired(true);
       },
       QStringList{kMark, "SIGN IN AGAIN", "Sign in again",
                   "Your apps keep running. Until you sign in, Tessal can't refresh what it shows here or restart "
                   "hosting if it stops.",
                   "[Sign in with the browser]"} +
           apps + traffic + installOff + QStringList{"[Pause]"} + kClosingRow},
      // The check asks Tessal's service: on a working network, only that is known.
      {"PopoverServiceUnreachable",
       [](auto& t) {
         t.setUp();
         t.hostingUp();
         t.h_.app().setIsOnline(false);
       },
       QStringList{kMark, "CAN'T REACH TESSAL", "Can't reach Tessal",
                   "This computer's network is up, but Tessal's service can't be reached right now. Tessal keeps "
                   "trying."} +
           noApps + QStringList{"[Install an app]", "[Pause]"} + kClosingRow},
      // The agent's link has not reached the cloud for long: nothing from the
      // dashboard arrives, so hosting is not running, whatever else is up.
      {"PopoverCloudUnreachable",
       [](auto& t) {
         t.setUp();
         t.hostingUp();
         t.h_.app().setCloudUnreachable(502);
       },
       QStringList{kMark, "CAN'T REACH TESSAL", "Can't reach Tessal",
                   "This computer's hosting agent can't reach the Tessal cloud (it answers HTTP 502), so changes "
                   "you make in your dashboard do not reach it. Tessal keeps trying."} +
           noApps + installOff + QStringList{"[Pause]", "You can install apps once hosting is fully running."} +
           kClosingRow},
      {"PopoverPaused",
       [](auto& t) {
         t.setUp();
         t.h_.app().publishRunState(RunState::paused);
       },
       QStringList{kMark, "PAUSED"} + noApps + installOff + QStringList{"[Resume]"} + kClosingRow},
      {"PopoverStorageFillingUp",
       [](auto& t) {
         t.engineOnDisk({.total = 1000, .available = 200, .used = 800});
         t.setUp();
         t.hostingUp();
         t.appsAndTraffic();
         t.h_.app().setDanglingLocalPorts({3000});
       },
       QStringList{kMark, "NEEDS ATTENTION", "Needs attention", "db-a1b2 (db) need a look.", "Storage is filling up",
                   "80% of the disk that holds your apps is used. Free up space on it before installs start "
                   "failing.",
                   "A web address points at nothing",
                   "Something you forwarded is not running on this computer, so that address answers with an "
                   "error."} +
           apps + traffic + QStringList{"[Install an app]", "[Pause]"} + kClosingRow},
      {"PopoverStorageAlmostFull",
       [](auto& t) {
         t.engineOnDisk({.total = 1000, .available = 25, .used = 475});  // half kept back for root
         t.setUp();
         t.h_.app().setVmState({VMManager::State::running, {}});
       },
       QStringList{kMark, "STARTING UP\u2026", "Storage is almost full",
                   "95% of the disk that holds your apps is used. Installs will start failing. Free up space on "
                   "it."} +
           noApps + installOff + QStringList{"[Pause]", "You can install apps once hosting is fully running."} +
           kClosingRow},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.grab);
    Popover t;
    row.prepare(t);
    t.show();
    EXPECT_EQ(t.texts(), row.texts);
    t.h_.grab(row.grab);
  }
}

// Frame, header and closing row: the header's padding below it only once
// signed in; the window follows the content; paper white under the pill.
TEST(PopoverViewTest, TheFrameHeaderAndClosingRow) {
  Popover p;
  p.show();
  QQuickItem* root = p.root();
  EXPECT_EQ(root->width(), 340);
  EXPECT_EQ(p.texts(), (QStringList{kMark, "STARTING", kPitch, "[Sign in with the browser]"} + kClosingRow));
  auto gapUnderHeader = [&] {
    QQuickItem* header = p.h_.find("header");
    return p.h_.find("middleSection")->y() - header->y() - header->height();
  };
  p.h_.grab("PopoverStarting");
  EXPECT_EQ(gapUnderHeader(), 0);
  EXPECT_EQ(p.h_.window().pixel(root, {2, 2}), QColor(Qt::white));

  p.setUp();
  p.texts();
  p.h_.grab("PopoverSetUp");
  EXPECT_EQ(gapUnderHeader(), 14);
  EXPECT_TRUE(QTest::qWaitFor([&] { return p.h_.window().view().height() == qRound(root->height()); }, 5000));

  QSignalSpy openWindow(root, SIGNAL(openWindow()));
  QSignalSpy quit(root, SIGNAL(quit()));
  p.press("moreButton");
  EXPECT_EQ(openWindow.count(), 1);
  EXPECT_EQ(quit.count(), 0);
  p.press("quitButton");
  EXPECT_EQ(quit.count(), 1);
  // Quit sits at the right edge of the row, 20 in from the popover's edge.
  QQuickItem* quitButton = p.h_.find("quitButton");
  EXPECT_EQ(quitButton->mapToItem(root, {quitButton->width(), 0}).x(), 320);
}

// "Not now" at the sign-in, then a quit and a start: the restored session
// finds the earlier set-up's data, and its card is there again.
TEST(PopoverViewTest, ARestartOverLeftoverDataShowsItsCardAgain) {
  Popover p;
  const Places& places = p.h_.f.places.places();
  SessionStore(p.h_.f.secrets)
      .save(Session{"access", "refresh", p.h_.f.scheduler.wallNow() + 3600s, {"user-1", std::nullopt}});
  std::filesystem::create_directories(places.appFolder());
  std::ofstream(places.appFolder() / "docker-data.img") << "disk";
  AppState& app = p.h_.app();
  app.restore();
  ASSERT_TRUE(p.h_.settle([&] { return app.status() == AuthStatus::signedIn; }));
  p.show();
  EXPECT_EQ(p.h_.textsOf("leftoversCard"),
            (QStringList{"Old data is still on this computer",
                         "An earlier setup left its data here. It has to be deleted before this computer can be set up.",
                         "[Review and delete\u2026]"}));
}

TEST(PopoverViewTest, SignInStartsCancelsAndStartsAgain) {
  Popover p;
  AppState& app = p.h_.app();
  app.setStatus(AuthStatus::signedOut);
  p.show();
  p.press("signInButton");
  ASSERT_EQ(p.h_.f.opener.opened.size(), 1u);
  EXPECT_EQ(p.h_.f.opener.opened[0].path(), "/app/connect");
  EXPECT_EQ(app.browserLogin().kind, BrowserLoginPhase::waitingForBrowser);

  // The pending sign-in goes too, so a late callback is refused.
  p.press("cancelSignInButton");
  EXPECT_EQ(app.browserLogin().kind, BrowserLoginPhase::idle);
  EXPECT_FALSE(app.pendingBrowserLogin);
  EXPECT_TRUE(p.h_.find("signInButton")->isVisible());

  app.setBrowserLogin(BrowserLoginPhase::failure("No such sign-in."));
  p.press("retrySignInButton");
  EXPECT_EQ(p.h_.f.opener.opened.size(), 2u);
  EXPECT_EQ(app.browserLogin().kind, BrowserLoginPhase::waitingForBrowser);
}

TEST(PopoverViewTest, SettingUpShowsProgressAndClearsWhatBlocksIt) {
  Popover p;
  AppState& app = p.h_.app();
  p.h_.f.helper->current = HelperServiceStatus::notFound;
  p.signIn();
  app.setLeftoverDataBlocksSetup(true);
  p.show();
  auto done = [&] {
    QString out;
    for (const char* name : {"signedInCheckpoint", "enrolledCheckpoint", "tunnelCheckpoint", "readyCheckpoint"}) {
      out += p.h_.find(name)->property("done").toBool() ? '+' : '-';
    }
    return out;
  };
  EXPECT_EQ(done(), "+---");
  app.setEnrollment(enrolled());
  // Running is not connected: the checkpoint says what it waits for, and
  // after a long silence which port to allow.
  auto tunnelLabel = [&] { return p.h_.find("tunnelCheckpoint")->property("label").toString(); };
  EXPECT_EQ(tunnelLabel(), "Connected to the Tessal network");
  app.setTunnelUp(true);
  EXPECT_EQ(done(), "++--");
  EXPECT_EQ(tunnelLabel(), "Waiting for the tunnel server…");
  app.setTunnelLink(TunnelLink::silent);
  EXPECT_EQ(done(), "++--");
  EXPECT_EQ(tunnelLabel(), "The tunnel server does not answer: allow UDP port 51820");
  app.setTunnelLink(TunnelLink::connected);
  EXPECT_EQ(done(), "+++-");
  EXPECT_EQ(tunnelLabel(), "Connected to the Tessal network");

  // The leftovers' removal, in the main window.
  p.press("reviewLeftoversButton");
  EXPECT_EQ(app.removalRequest(), (RemovalRequest{AccountRemoval::Mode::clearLeftovers, false}));
  EXPECT_EQ(p.h_.calls, std::vector<std::string>{"requestShowWindow"});

  // The helper's approval runs off the main thread; a failure shows, and
  // the card goes once the helper is enabled. The clock holds still, so
  // only the press reads the status again.
  p.h_.f.helper->registerResult = std::unexpected(Error("The administrator's password was refused."));
  p.h_.f.helper->command = "'/home/ada/My Apps/Tessal.app/Contents/Helpers/tessal-helper-install' --uid 1000";
  p.press("approveHelperButton");
  const QString refused = "The administrator's password was refused. An administrator can set it up by running this as root:";
  ASSERT_TRUE(p.h_.settle([&] { return p.texts().contains(refused); }, 0ms));
  EXPECT_EQ(p.h_.textsOf("helperCard"),
            (QStringList{"Install Tessal's tunnel helper",
                         "This computer asks once, for an administrator\u2019s password. Without it this computer "
                         "cannot serve anything.",
                         refused, "'/home/ada/My Apps/Tessal.app/Contents/Helpers/tessal-helper-install' --uid 1000",
                         "[Approve the helper\u2026]"}));
  EXPECT_TRUE(p.h_.find("helperCommand")->property("selectByMouse").toBool());
  // Too long for the popover's width: the path breaks, "--uid 1000" stays whole.
  const QString shown = p.h_.shownLines("helperCommand");
  EXPECT_GT(shown.count('\n'), 0) << shown.toStdString();
  EXPECT_TRUE(shown.contains("--uid 1000")) << shown.toStdString();
  p.h_.grab("PopoverHelperRefused");
  p.h_.f.helper->registerResult = {};
  p.h_.f.helper->current = HelperServiceStatus::enabled;
  p.press("approveHelperButton");
  ASSERT_TRUE(p.h_.settle([&] { return !p.h_.find("helperCard")->isVisible(); }, 0ms));
}

TEST(PopoverViewTest, TheSetUpPopoversButtonsAndRows) {
  Popover p;
  AppState& app = p.h_.app();
  p.setUp();
  p.hostingUp();
  p.appsAndTraffic();
  p.show();
  QSignalSpy openWindow(p.root(), SIGNAL(openWindow()));
  auto& opened = p.h_.f.opener.opened;

  p.press("installButton");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened.back().toString(), app.config().webappURL.toString() + "/app/add-template?device=device-7");

  // A row with an address opens it; one without does nothing.
  p.press("appRow-id-web");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened.back().toString(), "https://web.alice.tessal.example");
  p.press("appRow-id-db");
  EXPECT_EQ(opened.size(), 2u);

  // A broken part: the verdict's card offers the repair and the window.
  app.setVmState({VMManager::State::failed, "exited"});
  EXPECT_EQ(p.h_.textsOf("verdictCard"),
            (QStringList{"Needs attention",
                         "Tessal lost its connection to the hosting engine, so your addresses cannot be reached.",
                         "[Fix it]", "[Details]"}));
  p.h_.grab("PopoverBrokenPart");
  p.press("detailsButton");
  EXPECT_EQ(openWindow.count(), 1);
  p.press("fixButton");
  EXPECT_TRUE(app.isRestartingHosting());

  auto dotOf = [&](const char* row) {
    QQuickItem* dot = p.h_.find(row)->findChild<QQuickItem*>("healthDot");
    return dot ? dot->property("color").value<QColor>() : QColor();
  };
  EXPECT_EQ(dotOf("appRow-id-web"), Theme::success());

  p.press("pauseButton");
  EXPECT_EQ(app.runState(), RunState::paused);
  EXPECT_EQ(p.h_.find("pauseButton")->property("text").toString(), "Resume");
  // Paused apps are stopped, whatever the cloud last heard of them.
  EXPECT_EQ(dotOf("appRow-id-web"), Theme::decorative());
  // While their stop runs, a Resume waits.
  app.setAppsStopping(true);
  EXPECT_FALSE(p.h_.find("pauseButton")->property("enabled").toBool());
  app.setAppsStopping(false);
  EXPECT_TRUE(p.h_.find("pauseButton")->property("enabled").toBool());
}

// The rows follow the domains: an address that arrives after its app (the
// usual order), is unbound, then bound to another app, shows on the row it
// belongs to, and only that row opens it.
TEST(PopoverViewTest, TheRowsFollowTheDomains) {
  Popover p;
  AppState& app = p.h_.app();
  p.setUp();
  p.hostingUp();
  app.setInstances({instance("demo", Health::running), instance("notes", Health::running)});
  p.show();
  auto& opened = p.h_.f.opener.opened;
  auto subtitles = [&] {
    QStringList out;
    for (const char* row : {"appRow-id-demo", "appRow-id-notes"}) {
      out << p.h_.find(row)->findChild<QQuickItem*>("appSubtitle")->property("text").toString();
    }
    return out;
  };
  auto bind = [&](const std::string& instanceId) {
    app.setDomains({{.id = "d1", .domain = "demo.localhost", .boundInstanceId = instanceId}});
  };
  struct Step {
    const char* name;
    std::string boundTo;  // "" for unbound
    QStringList subtitles;
    std::vector<std::string> opens;  // the rows whose click opens the address
  } steps[] = {
      {"the domain arrives second", "demo-a1b2", {"demo.localhost", "No web address"}, {"appRow-id-demo"}},
      {"unbound", "", {"No web address", "No web address"}, {}},
      {"bound to another app", "notes-a1b2", {"No web address", "demo.localhost"}, {"appRow-id-notes"}},
  };
  EXPECT_EQ(subtitles(), (QStringList{"No web address", "No web address"}));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    bind(step.boundTo);
    EXPECT_EQ(subtitles(), step.subtitles);
    for (const char* row : {"appRow-id-demo", "appRow-id-notes"}) {
      const size_t before = opened.size();
      p.press(row);
      const bool opens = std::ranges::count(step.opens, std::string(row)) > 0;
      ASSERT_EQ(opened.size(), before + (opens ? 1 : 0)) << row;
      if (opens) {
        EXPECT_EQ(opened.back().toString(), "https://demo.localhost");
      }
    }
    if (step.boundTo == "demo-a1b2") p.h_.grab("PopoverDemoAddress");
  }
}

// The runner could not use the host's engine: the card names the cause
// and the command that helps, selectable, instead of a lost connection;
// "Fix it" only where a restart can help once the command has run.
TEST(PopoverViewTest, AnEngineTheRunnerCannotUseIsNamedWithTheCommandThatHelps) {
  // With no socket to read, the group decides, whatever this machine's is.
  testing::ScopedEnv noSocket("TESSAL_VM_ENGINE_SOCKET", "/nonexistent/docker.sock");
  Popover p;
  AppState& app = p.h_.app();
  p.setUp();
  p.hostingUp();
  p.show();
  const QString user = currentUserName();
  app.setVmState({VMManager::State::failed, "refused", EngineAccess::noPermission, currentEngineUser()});
  EXPECT_EQ(p.h_.textsOf("verdictCard"),
            (QStringList{"Needs attention",
                         "You may not use Docker: " + user +
                             " is not in group docker. Group docker gives root's power over this computer. To allow "
                             "that, an administrator runs this as root, and then you log in again (if Docker still "
                             "refuses, restart the computer):",
                         "usermod -aG docker -- " + user}));
  EXPECT_FALSE(p.h_.find("fixButton")->isVisible()) << "no restart lets this user in before a new login";
  EXPECT_TRUE(p.h_.find("verdictCommand")->property("selectByMouse").toBool());
  p.h_.grab("PopoverEngineRefusesThisUser");

  app.setVmState({VMManager::State::failed, "not running", EngineAccess::notRunning});
  EXPECT_EQ(p.h_.textsOf("verdictCard"), (QStringList{"Needs attention", "Docker Engine is not running. An administrator starts it by running this as root:",
                                                      "systemctl start docker", "[Fix it]", "[Details]"}));
}

// The store's own proxy refused its configuration: the card says so once,
// with what the user can do, and Caddy's words last.
TEST(PopoverViewTest, AProxyThatRefusedItsConfigurationIsNamedWithWhatHelps) {
  Popover p;
  AppState& app = p.h_.app();
  p.setUp();
  p.hostingUp();
  app.setProxyFailure("Error: adapting config using caddyfile: /etc/caddy/Caddyfile:3: unrecognized directive: x");
  p.show();
  p.texts();  // the header as the tray sets it
  EXPECT_EQ(p.h_.textsOf("verdictCard"),
            (QStringList{"Needs attention",
                         "The web proxy (Docker container tessal-caddy) refused its configuration, so your addresses "
                         "cannot be reached. If you just installed or changed an app, removing it may bring them "
                         "back, as Tessal tries again with each change; otherwise Export logs (Settings, "
                         "Diagnostics) saves the details for support. Caddy said: Error: adapting config using "
                         "caddyfile: /etc/caddy/Caddyfile:3: unrecognized directive: x"}));
  p.h_.grab("PopoverProxyRefusedItsConfiguration");
}

// Another set-up's proxy volume whose user no home shows: the card says
// that user could not be found, and what frees the proxy.
TEST(PopoverViewTest, AProxyVolumeOfAUserNotFoundSaysSo) {
  Popover p;
  AppState& app = p.h_.app();
  p.setUp();
  p.hostingUp();
  p.show();
  app.setProxyRefusal("volume \"tessal-caddy-data\" belongs to another agent's store");
  app.setProxyVolumeOnly(true);
  EXPECT_EQ(p.h_.textsOf("verdictCard"),
            (QStringList{"Needs attention",
                         "One hosting runs per computer, and a Tessal whose user could not be found left its web "
                         "proxy's volume tessal-caddy-data, so your addresses cannot be reached. It is freed when an "
                         "administrator deletes it, and with it that set-up's local certificate authority, by "
                         "running: docker volume rm tessal-caddy-data"}));
  p.h_.grab("PopoverProxyVolumeHolderNotFound");
}

// The allowance bar: a stub at least, full and in the warning colour from 1.
TEST(PopoverViewTest, TheTrafficBarsFill) {
  testing::ViewHarness h;
  h.show("TrafficBar", {200, 8});
  struct Row {
    double fraction;
    qreal width;
    QColor colour;
  };
  for (const Row& row : {Row{0, 4, Theme::muted()}, Row{0.001, 4, Theme::muted()}, Row{0.5, 100, Theme::muted()},
                         Row{1, 200, Theme::warning()}, Row{1.3, 200, Theme::warning()}}) {
    h.window().root()->setProperty("fraction", row.fraction);
    QQuickItem* fill = h.find("trafficFill");
    EXPECT_EQ(fill->width(), row.width) << row.fraction;
    EXPECT_EQ(fill->property("color").value<QColor>(), row.colour) << row.fraction;
  }
}

// "Install an app" and an app's row where no browser opens: the popover
// says why above its buttons and shows the page's address to open by hand.
TEST(PopoverViewTest, APageNoBrowserOpenedIsShownWithItsAddress) {
  Popover p;
  p.setUp();
  p.hostingUp();
  p.appsAndTraffic();
  p.show();
  p.h_.f.opener.failWith = "xdg-open: no method available for opening it";
  const QString why =
      "No web browser could be opened (xdg-open: no method available for opening it). Open this address in a "
      "browser on this computer:";

  p.press("installButton");
  const QString store = p.h_.app().config().webappURL.toString() + "/app/add-template?device=device-7";
  EXPECT_EQ(p.h_.textsOf("unopenedPageNotice"), (QStringList{why, store, "[Dismiss]"}));
  p.fit();
  p.h_.grab("PopoverUnopenedPage");
  p.press("appRow-id-web");
  EXPECT_EQ(p.h_.textsOf("unopenedPageNotice"), (QStringList{why, "https://web.alice.tessal.example", "[Dismiss]"}));
  p.press("unopenedPageNoticeDismiss");
  EXPECT_FALSE(p.h_.find("unopenedPageNotice")->isVisible());
}

}  // namespace
}  // namespace tessal::app
