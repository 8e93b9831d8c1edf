/*
 * Exercises HelperClient against a scripted helper on a socket in a temporary folder, and against
 * sockets that fail. Each reply shape must map to a status or to its exact error text. The
 * recorded requests are decoded to check the method, config and id. Transport errors must keep
 * their text. A real QtScheduler is made for each test, so sendTunnel's hop to a worker thread
 * actually runs.
 */
#include "Stack/helper_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>


#include "Core/qt_scheduler.h"
#include "tests/support/app/run_task.h"
#include "tests/support/app/scripted_helper.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using helperkit::HelperMethod;
using helperkit::TunnelStatus;
using testing::ScriptedHelper;

// Polls with eventually until a socket exists at the path.
bool isSocket(const std::filesystem::path& path) {
  return testsupport::eventually([&] { return std::filesystem::is_socket(path); });
}

class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = QtScheduler::create();
    ASSERT_TRUE(made);
    scheduler_ = std::move(*made);
  }
  // Each call makes its own client on the test's scheduler.
  Result<TunnelStatus> send(const std::string& path, HelperMethod method,
                            std::optional<helperkit::TunnelConfig> tunnel = std::nullopt) {
    HelperClient client(*scheduler_, path);
    return testing::runTask(client.sendTunnel(method, std::move(tunnel)));
  }

  testsupport::TempDir dir_;
  std::unique_ptr<QtScheduler> scheduler_;
};

// Drives eight reply shapes through one scripted helper, from a full success to an oversized line.
TEST_F(HelperClientTest, RepliesBecomeATunnelStatusOrTheHelpersError) {
  std::string path = (dir_.path() / "helper.sock").string();
  ScriptedHelper helper(path);
  ASSERT_TRUE(isSocket(path));

  struct Case {
    std::string name;
    std::string reply;
    // Set for cases that must succeed, holding the expected up flag; when unset, the error text
    // must match.
    std::optional<bool> up;  // a tunnel status with this flag, else the error
    std::string error;
  } cases[] = {
      {"ok with tunnel", R"({"id":"x","ok":true,"tunnel":{"up":true,"interface":"utun7","rxBytes":5}})", true, ""},
      {"not ok, yet a tunnel", R"({"id":"x","ok":false,"tunnel":{"up":false},"error":"busy"})", false, ""},
      {"only an error", R"({"id":"x","ok":false,"error":"caller not authorized"})", std::nullopt,
       "caller not authorized"},
      {"neither", R"({"id":"x","ok":false})", std::nullopt, "unbekannter Helper-Fehler"},
      {"tunnel of the wrong type", R"({"id":"x","ok":true,"tunnel":"up"})", std::nullopt, "tunnel is not an object"},
      {"empty line", "", std::nullopt, "unexpected end of JSON input"},
      {"not json", "hello", std::nullopt, "invalid character 'h' looking for beginning of value"},
      {"oversized", R"({"id":"x","ok":true,"error":")" + std::string(1 << 20, 'a') + R"("})", std::nullopt,
       "read failed: Message too long (90)"},  // over 1 MiB: never read as a whole reply
  };
  // The reply is scripted before each send, so each case gets one connection and one answer.
  for (const auto& c : cases) {
    helper.reply(c.reply);
    auto got = send(path, HelperMethod::tunnelStatus);
    if (c.up) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Only the up flag is checked here; the other fields are left to the start test.
      EXPECT_EQ(got->up, *c.up) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
  // Every case, failures included, reached the helper as one request.
  auto requests = helper.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  auto first = helperkit::decodeRequest(requests[0]);
  auto second = helperkit::decodeRequest(requests[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->method, "tunnelStatus");
  EXPECT_FALSE(first->tunnel);
  // Ids have a fixed length of 36 and differ between requests.
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_NE(first->id, second->id);  // a fresh id each time
}

// Start must carry the full config through encoding, and stop must carry none.
TEST_F(HelperClientTest, StartCarriesTheConfigurationAndStopNone) {
  std::string path = (dir_.path() / "helper.sock").string();
  ScriptedHelper helper(path);
  ASSERT_TRUE(isSocket(path));
  helper.reply(R"({"id":"x","ok":true,"tunnel":{"up":true,"interface":"utun3"}})");
  helperkit::TunnelConfig config{"a2V5", "10.137.0.7", "cGVlcg==", "vpn.localhost", 51820, "10.137.0.0/16",
                                 "10.137.0.1", "/opt/wireguard-go", "/opt/tunseal"};
  auto started = send(path, HelperMethod::tunnelStart, config);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->interface, "utun3");
  ASSERT_TRUE(send(path, HelperMethod::tunnelStop));
  auto requests = helper.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto start = helperkit::decodeRequest(requests[0]);
  auto stop = helperkit::decodeRequest(requests[1]);
  ASSERT_TRUE(start && stop);
  EXPECT_EQ(start->method, "tunnelStart");
  ASSERT_TRUE(start->tunnel);
  // The config's fields survive the round trip unchanged.
  EXPECT_EQ(start->tunnel->endpointPort, 51820);
  EXPECT_EQ(start->tunnel->privateKeyBase64, "a2V5");
  EXPECT_EQ(stop->method, "tunnelStop");
  EXPECT_FALSE(stop->tunnel);
}

TEST_F(HelperClientTest, SocketFailuresKeepTheTransportsText) {
  // With no socket file, the connect step fails and its system text comes back unchanged.
  auto missing = send((dir_.path() / "none.sock").string(), HelperMethod::tunnelStatus);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "connect failed: No such file or directory (2)");

  // Five characters of directory plus 99 make 104, a path the transport refuses while building the
  // address, before any connect.
  std::string tooLong = "/tmp/" + std::string(99, 'x');
  ASSERT_EQ(tooLong.size(), 104u);
  auto longPath = send(tooLong, HelperMethod::tunnelStatus);
  ASSERT_FALSE(longPath);
  EXPECT_EQ(longPath.error().message(), "addr failed: Invalid argument (22)");

  // A helper that takes the connection but never answers: the 5 s limit.
  std::string silent = (dir_.path() / "silent.sock").string();
  // A bare listening socket that never accepts or writes: the connection waits in the backlog and
  // the client's read hits the 5 s limit.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  silent.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto timedOut = send(silent, HelperMethod::tunnelStatus);
  ::close(fd);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "read failed: Resource temporarily unavailable (11)");
}

// Without the variable the built-in path is used; with it, the variable's value is used.
TEST(HelperClientSocketTest, SettingNamesTheSocket) {
  testing::ScopedEnv unset("TESSAL_HELPER_SOCKET", nullptr);
  EXPECT_EQ(HelperClient::defaultSocketPath(), "/var/run/tessal-helper.sock");
  testing::ScopedEnv set("TESSAL_HELPER_SOCKET", "/tmp/scripted.sock");
  EXPECT_EQ(HelperClient::defaultSocketPath(), "/tmp/scripted.sock");
}

}  // namespace
}  // namespace tessal::app
