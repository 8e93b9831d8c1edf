#include "Platform/file_reveal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTest>

#include "common/process.h"
#include "tests/support/app/private_bus.h"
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

}  // namespace
}  // namespace tessal::app
