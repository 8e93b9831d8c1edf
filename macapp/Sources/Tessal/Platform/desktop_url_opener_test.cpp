#include "Platform/desktop_url_opener.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "common/unique_fd.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/log_capture.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPage = "http://127.0.0.1:9/app/connect?state=s";
constexpr const char* kBrowserLine =
    "[10373:10373:1216/062749.939152:ERROR:zygote_host_impl_linux.cc(103)] Running as root without --no-sandbox is "
    "not supported. See https://crbug.com/638180.";

// The real xdg-open in its generic mode, in XDG folders of the test's own,
// so the machine's browsers are out of its reach.
class DesktopUrlOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& folder : {config_, data_ / "applications", empty_}) fs::create_directories(folder);
  }

  // A browser at `name` that writes `script`'s lines.
  fs::path browser(const std::string& name, const std::string& script) {
    testing::writeExecutable(dir_.path() / name, "#!/bin/sh\n" + script + "\n");
    return dir_.path() / name;
  }

  // The desktop's http and https handler runs `program` (xdg-open takes it
  // where a display is named).
  void handleWebWith(const fs::path& program) {
    std::ofstream(data_ / "applications/test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test\nExec=" << program.string() << " %U\n";
    std::ofstream(config_ / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                                             "x-scheme-handler/https=test-browser.desktop\n";
  }

  std::optional<QString> failureOf(DesktopUrlOpener& opener, const QString& page) {
    std::optional<QString> failure;
    opener.open(QUrl(page), [&](const QString& why) { failure = why; });
    if (!QTest::qWaitFor([&] { return failure.has_value(); }, 30000)) return std::nullopt;
    return failure;
  }

  testsupport::TempDir dir_;
  const fs::path config_ = dir_.path() / "config";
  const fs::path data_ = dir_.path() / "data";
  const fs::path empty_ = dir_.path() / "empty";
  testing::ScopedEnv envs_[10] = {
      {"XDG_CONFIG_HOME", config_.c_str()}, {"XDG_DATA_HOME", data_.c_str()}, {"XDG_CONFIG_DIRS", empty_.c_str()},
      {"XDG_DATA_DIRS", empty_.c_str()},    {"DISPLAY", nullptr},             {"WAYLAND_DISPLAY", nullptr},
      {"BROWSER", nullptr},                 {"XDG_CURRENT_DESKTOP", nullptr}, {"DESKTOP_SESSION", nullptr},
      {"DBUS_SESSION_BUS_ADDRESS", nullptr},
  };
};

// The log's lines, one text.
std::string openerLog() {
  std::ostringstream text;
  for (const auto& line : testing::LogCapture::captured()) text << line << "\n";
  return text.str();
}

// Where no browser opens, the cause is a clause of its own: xdg-open's
// reason without the address, what failed with it, or the command in BROWSER
// that failed, never the browser's own line, which goes to the log with the
// rest.
TEST_F(DesktopUrlOpenerTest, WhereNoBrowserOpensItNamesTheCauseWithoutTheAddressOrABrowsersLine) {
  const fs::path failing = browser("failing", std::string("echo '") + kBrowserLine + "' >&2\nexit 1");
  const std::string noXdgOpen = (dir_.path() / "no-xdg-open").string();
  fs::create_directories(noXdgOpen);
  // Status 4 comes from the desktop's opener (gio, kde-open, exo-open…)
  // and from the browser it started, here the handler of the generic mode.
  QString actionFailed = "xdg-open: the desktop's opener, or the browser it started, could not open it";
  if (::geteuid() == 0) {
    actionFailed +=
        "; as root, Chromium and Chrome start only without their sandbox, so open the address as a normal user";
  }
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::pair<const char*, const char*>> env;
    QString cause;
    bool browserRan;
  } rows[] = {
      {"no browser at all", [] {}, {}, "xdg-open: no method available for opening it", false},
      {"a browser (BROWSER) that fails", [] {}, {{"BROWSER", failing.c_str()}},
       QString::fromStdString(failing.string()) + ", named in BROWSER, ended with status 1", true},
      {"BROWSER names no program", [] {}, {{"BROWSER", "no-such-browser --x"}},
       "no-such-browser, named in BROWSER, was not found", false},
      {"the desktop's handler fails", [&] { handleWebWith(failing); },
       {{"DISPLAY", ":99"}, {"XDG_CURRENT_DESKTOP", "X-Generic"}}, actionFailed, true},
      {"no xdg-open", [] {}, {{"PATH", noXdgOpen.c_str()}},
       "xdg-open was not found; an administrator installs it by running this as root: apt-get install xdg-utils",
       false},
  };
  const QString page = QStringLiteral("https://127.0.0.1:9/app/connect?state=s");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : row.env) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    testing::LogCapture log;
    DesktopUrlOpener opener;
    auto failure = failureOf(opener, page);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->toStdString(), row.cause.toStdString());
    EXPECT_EQ(openerLog().find(kBrowserLine) != std::string::npos, row.browserRan) << openerLog();
    EXPECT_EQ(openerLog().find(page.toStdString()), std::string::npos) << openerLog();
  }
}

// BROWSER's commands are tried in turn until one opens the page; the page's
// address reaches the one that does as one argument, whatever a shell would
// make of it, in the place "%s" holds.
TEST_F(DesktopUrlOpenerTest, BrowsersCommandsAreTriedInTurnAndTheAddressReachesOneIntact) {
  const fs::path noted = dir_.path() / "noted";
  const fs::path failing = browser("failing", "exit 3");
  const fs::path opening = browser("opening", testing::noteArguments(noted));
  const QUrl page(QStringLiteral("http://127.0.0.1:9/a;b'c$(touch x)&d?state=s t&e=%60id%60"));
  const std::string address = page.toString(QUrl::FullyEncoded).toStdString();
  ASSERT_NE(address.find(";b'c$(touch"), std::string::npos) << address;
  const std::string list = "no-such-browser %s:" + failing.string() + ":" + opening.string() + " --new-window '--profile=a b' %s";
  testing::ScopedEnv browserEnv("BROWSER", list.c_str());
  testing::LogCapture log;
  DesktopUrlOpener opener;
  std::optional<QString> failure;
  opener.open(page, [&](const QString& why) { failure = why; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(noted); }, 30000));
  EXPECT_EQ(testsupport::readText(noted), "--new-window\n--profile=a b\n" + address + "\n");
  QTest::qWait(0);
  EXPECT_FALSE(failure);
  EXPECT_EQ(openerLog().find(address), std::string::npos) << openerLog();
  EXPECT_FALSE(fs::exists(dir_.path() / "x")) << "a shell read the address";
}

// A BROWSER name that holds a slash runs as given, from the current folder
// where it is relative, never from a PATH folder that has a program of that
// path; only a bare name is looked up on PATH.
TEST_F(DesktopUrlOpenerTest, ANameWithASlashRunsAsGivenAndOnlyABareNameIsLookedUp) {
  const fs::path here = dir_.path() / "here";
  const fs::path onPath = dir_.path() / "on-path";
  const fs::path noted = dir_.path() / "noted";
  for (const fs::path& folder : {here / "sub", onPath / "sub"}) {
    fs::create_directories(folder);
    for (const fs::path& program : {folder.parent_path() / "mybrowser", folder / "mybrowser"}) {
      testing::writeExecutable(program, "#!/bin/sh\necho '" + program.string() + "' > '" + noted.string() + "'\n");
    }
  }
  const std::string path = onPath.string() + ":/usr/bin:/bin";
  testing::ScopedEnv pathEnv("PATH", path.c_str());
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(here.string())));
  const struct {
    const char* browser;
    fs::path ran;
  } rows[] = {
      {"./mybrowser", here / "mybrowser"},
      {"sub/mybrowser", here / "sub/mybrowser"},
      {"mybrowser", onPath / "mybrowser"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.browser);
    fs::remove(noted);
    testing::ScopedEnv browserEnv("BROWSER", row.browser);
    testing::LogCapture log;
    DesktopUrlOpener opener;
    std::optional<QString> failure;
    opener.open(QUrl(kPage), [&](const QString& why) { failure = why; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return failure || (fs::exists(noted) && !testsupport::readText(noted).empty()); },
                                30000));
    EXPECT_FALSE(failure) << failure->toStdString();
    EXPECT_EQ(testsupport::readText(noted), row.ran.string() + "\n");
  }
  QDir::setCurrent(before);
}

// The browser gets standard input, output and error, and no other of the
// app's descriptors: not one the app got from whatever started it.
TEST_F(DesktopUrlOpenerTest, TheBrowserHoldsNoDescriptorOfTheApp) {
  const fs::path listed = dir_.path() / "listed";
  UniqueFd inherited(::open("/dev/null", O_RDONLY));  // as a launcher leaves it: no close-on-exec
  ASSERT_TRUE(inherited);
  ASSERT_EQ(::dup2(inherited.get(), 251), 251);
  UniqueFd high(251);
  // The shell of `sh -c` opens nothing of its own; ls's output is its own.
  const std::string list = "sh -c 'ls /proc/$$/fd | tr \"\\n\" \" \" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"' " +
                           listed.string() + " %s";
  testing::ScopedEnv browserEnv("BROWSER", list.c_str());
  DesktopUrlOpener opener;
  opener.open(QUrl(kPage));
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(listed); }, 30000));
  EXPECT_EQ(testsupport::readText(listed), "0 1 2 ");
}

// What a failed browser wrote reaches the log without the page's address,
// nor any part of it: not where the log's cut to its last 4 KiB, or the
// output's own bound, falls inside the address.
TEST_F(DesktopUrlOpenerTest, TheLogHoldsNoPartOfTheAddressWhereverTheCutFalls) {
  const std::string page = "http://127.0.0.1:9/app/connect?challenge=" + std::string(100, 'c') + "&state=STATESECRET";
  const struct {
    const char* name;
    std::string script;
  } rows[] = {
      {"the last 4 KiB begin inside the address", "printf '%s' \"$1\"; head -c 4000 /dev/zero | tr '\\0' x; exit 1"},
      {"the output's bound falls inside the address",
       "head -c " + std::to_string(64 * 1024 - (page.size() - 5)) + " /dev/zero | tr '\\0' x; printf '%s' \"$1\"; exit 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScopedEnv browserEnv("BROWSER", browser("writing", row.script).c_str());
    testing::LogCapture log;
    DesktopUrlOpener opener;
    ASSERT_TRUE(failureOf(opener, QString::fromStdString(page)));
    EXPECT_NE(openerLog().find("<address>"), std::string::npos) << openerLog().substr(0, 300);
    EXPECT_EQ(openerLog().find("STATES"), std::string::npos) << openerLog();
  }
}

// A browser gets the address, and the app's child (the browser BROWSER
// names, or xdg-open), in a session of its own, outlives the app: once the
// opener is gone, xdg-open still waits for the browser (a Ctrl-C to the
// app's terminal never reaches either), and the child ends when the browser
// does, reported to nobody, yet reaped. What the browser writes all the
// while is held in a bounded file.
TEST_F(DesktopUrlOpenerTest, ABrowserGetsTheAddressAndItsOpenerOutlivesTheApp) {
  for (const bool throughXdgOpen : {false, true}) {
    SCOPED_TRACE(throughXdgOpen ? "the desktop's handler, through xdg-open" : "the browser BROWSER names");
    const fs::path run = dir_.path() / (throughXdgOpen ? "xdg-open" : "browser-variable");
    fs::create_directories(run);
    const fs::path started = run / "started";
    const fs::path release = run / "release";
    const fs::path finished = run / "finished";
    const fs::path held = run / "held";
    // Itself, its parent and session, from its /proc stat: "pid (comm) state ppid pgrp session".
    const std::string stat = "awk '{print $1, $4, $6}' /proc/$$/stat";
    const fs::path program = browser(
        run.filename().string() + "-browser",
        testing::noteArguments(run / "noted") + "\n" + stat + " > '" + started.string() + ".tmp' && mv '" +
            started.string() + ".tmp' '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
            "' ]; do sleep 0.05; done\nhead -c 1048576 /dev/zero >&2\nstat -L -c '%b %B' /proc/$$/fd/2 > '" +
            held.string() + "'\n" + stat + " > '" + finished.string() + "'");
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    if (throughXdgOpen) {
      handleWebWith(program);
      env.push_back(std::make_unique<testing::ScopedEnv>("DISPLAY", ":99"));
      env.push_back(std::make_unique<testing::ScopedEnv>("XDG_CURRENT_DESKTOP", "X-Generic"));
    } else {
      env.push_back(std::make_unique<testing::ScopedEnv>("BROWSER", program.c_str()));
    }
    testing::LogCapture log;
    auto opener = std::make_unique<DesktopUrlOpener>();
    std::optional<QString> failure;
    opener->open(QUrl(kPage), [&](const QString& why) { failure = why; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(started); }, 30000));
    EXPECT_EQ(testsupport::readText(run / "noted"), std::string(kPage) + "\n");
    pid_t self = 0;
    pid_t parent = 0;
    pid_t session = 0;
    std::istringstream(testsupport::readText(started)) >> self >> parent >> session;
    EXPECT_NE(session, ::getsid(0)) << "the opener runs in the app's session";
    const pid_t appsChild = throughXdgOpen ? parent : self;

    opener.reset();  // as the app quits
    std::ofstream(release.string()).flush();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return fs::exists(finished) && !testsupport::readText(finished).empty(); }, 30000));
    pid_t parentAtEnd = 0;
    std::istringstream(testsupport::readText(finished)) >> self >> parentAtEnd;
    EXPECT_EQ(parentAtEnd, parent) << "xdg-open ended with the app";
    long long blocks = 0, blockSize = 0;
    std::istringstream(testsupport::readText(held)) >> blocks >> blockSize;
    EXPECT_LE(blocks * blockSize, 64 * 1024) << "a MiB the browser wrote is held whole";
    EXPECT_TRUE(QTest::qWaitFor([&] { return testing::gone(appsChild); }, 30000)) << "the app's child is never reaped";
    EXPECT_FALSE(failure);
    EXPECT_EQ(testing::LogCapture::captured(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tessal::app
