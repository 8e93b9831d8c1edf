#include "Platform/file_reveal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTest>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "common/unique_fd.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/private_bus.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;

// A file manager on the bus: records the arguments of each call it gets.
class FakeFileManager : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    calls.push_back(message.member() + " " + message.arguments().value(0).toStringList().join(",") + " [" +
                    message.arguments().value(1).toString() + "]");
    return true;
  }
  QStringList calls;
};

// A private session bus: the real dbus-daemon on a socket in a temporary folder.
class FileRevealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto socket = dir.path() / "bus";
    address = QString::fromStdString("unix:path=" + socket.string());
    auto started = startProcess({"dbus-daemon", "--session", "--nofork", "--address=" + address.toStdString()}, {});
    ASSERT_TRUE(started) << started.error().message();
    daemon = *started;
    ASSERT_TRUE(testsupport::busAnswers(address));
    app = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, "reveal-test-app"));
    ASSERT_TRUE(app->isConnected()) << app->lastError().message().toStdString();
  }
  void TearDown() override {
    app.reset();
    QDBusConnection::disconnectFromBus("reveal-test-app");
    QDBusConnection::disconnectFromBus("reveal-test-fm");
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
  }

  testsupport::TempDir dir;
  QString address;
  pid_t daemon = 0;
  std::unique_ptr<QDBusConnection> app;
  std::vector<fs::path> opened;
  std::function<void(const fs::path&)> open = [this](const fs::path& folder) { opened.push_back(folder); };
};

TEST_F(FileRevealTest, FileManagerOnTheBusElseTheFolderWithADisplayElseNothing) {
  const fs::path file = "/home/u/Desktop/tessal logs #1.zip";
  EXPECT_EQ(revealThrough(file, *app, false, open), RevealWay::none);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(revealThrough(file, *app, true, open), RevealWay::openFolder);
  EXPECT_EQ(opened, (std::vector<fs::path>{"/home/u/Desktop"}));

  FakeFileManager manager;
  auto fm = QDBusConnection::connectToBus(address, "reveal-test-fm");
  ASSERT_TRUE(fm.registerVirtualObject("/org/freedesktop/FileManager1", &manager));
  ASSERT_TRUE(fm.registerService("org.freedesktop.FileManager1"));

  EXPECT_EQ(revealThrough(file, *app, true, open), RevealWay::fileManager);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !manager.calls.empty(); }, 10000));
  EXPECT_EQ(manager.calls, QStringList{"ShowItems file:///home/u/Desktop/tessal%20logs%20%231.zip []"});
  EXPECT_EQ(opened.size(), 1u);
  fm.unregisterObject("/org/freedesktop/FileManager1");
}

// Where no file manager is on the bus, the folder opener (xdg-open, here a
// stand-in that notes what it was given and holds) gets standard input,
// output and error and none of the app's other descriptors, not one the
// app got from whatever started it, and runs in a session of its own. Asked
// for from a worker thread, as the log export does, it is still started
// and, once it ends, reaped by the main thread.
TEST_F(FileRevealTest, TheFolderOpenerHoldsOnlyTheStandardDescriptorsAndIsReaped) {
  const fs::path noted = dir.path() / "noted";
  const fs::path bin = dir.path() / "bin";
  testing::writeExecutable(bin / "xdg-open",
                           "#!/bin/sh\nexec sh -c 'echo $$ $(ps -o sid= -p $$) \"$1\" > \"$0.tmp\"; "
                           "(ls /proc/$$/fd) >> \"$0.tmp\"; mv \"$0.tmp\" \"$0\"' '" +
                               noted.string() + "' \"$1\"\n");
  const std::string path = bin.string() + ":" + std::getenv("PATH");
  testing::ScopedEnv envs[] = {{"PATH", path.c_str()},
                               {"DISPLAY", ":99"},
                               {"WAYLAND_DISPLAY", nullptr},
                               {"DBUS_SESSION_BUS_ADDRESS", address.toUtf8().constData()}};
  UniqueFd inherited(::open("/dev/null", O_RDONLY));  // as a launcher leaves it: no close-on-exec
  ASSERT_TRUE(inherited);
  ASSERT_EQ(::dup2(inherited.get(), 251), 251);
  UniqueFd high(251);

  const fs::path folder = dir.path() / "Desk top";
  std::thread([&] { revealInFileManager(folder / "tessal-logs.zip"); }).join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(noted); }, 30000));
  std::istringstream lines(testsupport::readText(noted));
  pid_t pid = 0;
  pid_t session = 0;
  std::string given;
  lines >> pid >> session;
  std::getline(lines >> std::ws, given);
  EXPECT_EQ(given, folder.string());
  EXPECT_NE(session, ::getsid(0));
  std::ostringstream rest;
  rest << lines.rdbuf();
  EXPECT_EQ(rest.str(), "0\n1\n2\n");
  EXPECT_TRUE(QTest::qWaitFor([&] { return testing::gone(pid); }, 30000)) << "not reaped";
}

}  // namespace
}  // namespace tessal::app
