/*
 * Tests DockerAPIClient against a scripted server on a unix socket in a temporary directory, which
 * answers each connection with one fixed text and records the requests it got. Covers how answers
 * become models or the three error texts, the request lines sent, and the refusal of sockets that
 * are not the user's own. outcome runs a task to its end and reduces it to "ok" or the error's
 * description, so cases compare as strings.
 */
#include "Stack/docker_api_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Core/qt_scheduler.h"
#include "tests/support/app/run_task.h"
#include "tests/support/app/scripted_unix_server.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using testing::ScriptedUnixServer;

class DockerAPIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = QtScheduler::create();
    ASSERT_TRUE(made);
    scheduler_ = std::move(*made);
  }
  std::string socketPath() const { return (dir_.path() / "docker.sock").string(); }
  template <class T>
  std::string outcome(Task<DockerResult<T>> task) {
    auto got = testing::runTask(std::move(task));
    return got ? "ok" : got.error().description();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<QtScheduler> scheduler_;
};

TEST_F(DockerAPIClientTest, AnswersBecomeModelsOrTheErrorTexts) {
  const std::string info = R"({"MemTotal":4096,"NCPU":2})";
  // The rows trace rawGet's rules: a status line without a number skips the status check, a 500
  // fails even with a body that would decode, and a 200 whose MemTotal is text fails in the model.
  struct Row {
    const char* name;
    std::string answer;
    std::string want;
  } rows[] = {
      {"ok", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + info, "ok"},
      {"404", "HTTP/1.0 404 Not Found\r\n\r\n{\"message\":\"page not found\"}", "Docker API HTTP 404"},
      {"500 with a body that would decode", "HTTP/1.0 500 Internal Server Error\r\n\r\n" + info, "Docker API HTTP 500"},
      {"status without number is not checked", "HTTP/1.0 OK\r\n\r\n" + info, "ok"},
      {"200 with another body", "HTTP/1.0 200 OK\r\n\r\n{\"MemTotal\":\"4096\"}", "Antwort nicht lesbar"},
      {"no header end", "HTTP/1.0 200 OK\r\n" + info, "Antwort nicht lesbar"},
      {"empty answer", "", "Antwort nicht lesbar"},
  };
  DockerAPIClient client(*scheduler_, socketPath());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server per row at the same path, the previous one gone at the end of its iteration;
    // the client is reused since it holds only the path.
    ScriptedUnixServer engine(socketPath(), row.answer);
    EXPECT_EQ(outcome(client.info()), row.want);
  }
}

TEST_F(DockerAPIClientTest, PathsAndTheContainerIdAsGiven) {
  ScriptedUnixServer engine(socketPath(), "HTTP/1.0 200 OK\r\n\r\n[]");
  DockerAPIClient client(*scheduler_, socketPath());
  auto list = testing::runTask(client.containers());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  (void)testing::runTask(client.stats("ab/c d"));
  (void)testing::runTask(client.diskUsage());
  (void)testing::runTask(client.info());
  std::vector<std::string> lines;
  // Only the request line of each recorded request, in the order of the calls; the id "ab/c d"
  // shows the slash and space go out unescaped.
  for (const auto& request : engine.requests()) lines.push_back(request.substr(0, request.find("\r\n")));
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /containers/json?all=1 HTTP/1.0",
                                             "GET /containers/ab/c d/stats?stream=false HTTP/1.0",
                                             "GET /system/df HTTP/1.0", "GET /info HTTP/1.0"}));
}

TEST_F(DockerAPIClientTest, OnlyOurOwnSocketIsSpokenTo) {
  ScriptedUnixServer engine(socketPath(), "HTTP/1.0 200 OK\r\n\r\n{\"MemTotal\":1,\"NCPU\":1}");
  DockerAPIClient client(*scheduler_, socketPath());
  ASSERT_EQ(outcome(client.info()), "ok");

  // Another user's socket at the path (root may give it away).
  if (::geteuid() != 0) GTEST_SKIP() << "giving a socket to another user needs root";
  // lchown changes the owner of the socket itself; uid + 1 is simply a different user.
  ASSERT_EQ(::lchown(socketPath().c_str(), ::getuid() + 1, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(outcome(client.info()), "VM-Docker nicht erreichbar");
  // A link to a socket of ours is no socket of ours either.
  ASSERT_EQ(::lchown(socketPath().c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);
  std::string link = (dir_.path() / "link.sock").string();
  // The link is ours and points to a socket of ours, yet is still refused.
  std::filesystem::create_symlink(socketPath(), link);
  EXPECT_EQ(outcome(DockerAPIClient(*scheduler_, link).info()), "VM-Docker nicht erreichbar");
  // Only the first request ever reached the server: the refused ones never connected.
  EXPECT_EQ(engine.requests().size(), 1u);

  EXPECT_EQ(outcome(DockerAPIClient(*scheduler_, (dir_.path() / "missing").string()).info()),
            "VM-Docker nicht erreichbar");
}

}  // namespace
}  // namespace tessal::app
