/*
 * Checks the agent client against a scripted unix-socket server that records every request it gets
 * and answers with the text it was given, so each test can compare the exact request lines and
 * turn answers into results or descriptions. The decoders and the path escaping are checked
 * directly, with no socket. Each fixture test makes its own Qt scheduler, and the socket lies in
 * the test's temporary folder, so nothing answers there unless the test starts a server.
 */
#include "Stack/agent_ipc_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "Core/qt_scheduler.h"
#include "tests/support/app/run_task.h"
#include "tests/support/app/scripted_unix_server.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using testing::ScriptedUnixServer;
using Instance = AgentIPCClient::Instance;

class AgentIPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = QtScheduler::create();
    ASSERT_TRUE(made);
    scheduler_ = std::move(*made);
  }
  // Nothing listens on this path until a test starts a ScriptedUnixServer on it; the unreachable
  // case at the end of AnswersBecomeResultsOrFailures relies on that.
  std::string socketPath() const { return (dir_.path() / "agent.sock").string(); }
  AgentIPCClient client() { return AgentIPCClient(*scheduler_, socketPath()); }

  // Turns a result into one comparable string, "ok" or the text a user would see, so table rows
  // give success and failure alike as plain text.
  template <class T>
  static std::string outcome(const AgentIPCClient::Result<T>& got) {
    return got ? "ok" : AgentIPCClient::description(got.error());
  }

  testsupport::TempDir dir_;
  std::unique_ptr<QtScheduler> scheduler_;
};

// One answer, an empty JSON array, satisfies every operation but cloudLink, whose decoder needs an
// object; the recorded requests then show each method, path, escaping and the fixed headers.
TEST_F(AgentIPCClientTest, EachOperationSendsItsRequest) {
  ScriptedUnixServer agent(socketPath(), "HTTP/1.0 200 OK\r\n\r\n[]");
  auto c = client();
  ASSERT_TRUE(testing::runTask(c.instances()));
  ASSERT_TRUE(testing::runTask(c.domains()));
  ASSERT_TRUE(testing::runTask(c.deleteInstance("a/b c")));
  ASSERT_TRUE(testing::runTask(c.deleteBinding("shop.example.com")));
  // Bytes outside ASCII are percent-encoded one byte at a time, here C3 and B6.
  ASSERT_TRUE(testing::runTask(c.deleteDomain("bl\xc3\xb6g.example")));
  EXPECT_FALSE(testing::runTask(c.cloudLink()));  // "[]" is no status
  // Every request ends alike: HTTP/1.0, a fixed Host, Content-Length 0 because no request has a
  // body, and Connection: close, since the client reads each answer until the agent closes.
  const std::string headers = " HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(agent.requests(), (std::vector<std::string>{
                                  "GET /v1/admin/instances" + headers,
                                  "GET /v1/admin/domains" + headers,
                                  "DELETE /v1/admin/instances/a%2Fb%20c?hard=1" + headers,
                                  "DELETE /v1/admin/bindings/shop.example.com" + headers,
                                  "DELETE /v1/admin/domains/bl%C3%B6g.example" + headers,
                                  "GET /v1/system/status" + headers,
                              }));
}

// Each row's answer is served to both instances() and deleteInstance(): a 404 fails the list but
// counts as done for the delete, and a 2xx body the decoder rejects fails only the list, since the
// delete succeeds whatever the body holds.
TEST_F(AgentIPCClientTest, AnswersBecomeResultsOrFailures) {
  const std::string list = R"([{"id":"blog-1","template_id":"blog","runtime":"compose","status":"running"}])";
  // A body that is not UTF-8 shows as empty after the status code; a status line without a number,
  // headers without the blank line and an empty answer all come out as malformed.
  struct Row {
    const char* name;
    std::string answer;
    std::string get;     // what instances() gives
    std::string remove;  // what deleteInstance() gives
  } rows[] = {
      {"ok", "HTTP/1.0 200 OK\r\n\r\n" + list, "ok", "ok"},
      {"404", "HTTP/1.0 404 Not Found\r\n\r\n{\"error\":\"not found\"}",
       "The hosting agent refused (404): {\"error\":\"not found\"}", "ok"},
      {"500 with a body not UTF-8", "HTTP/1.0 500 Internal Server Error\r\n\r\n\xff\xfe",
       "The hosting agent refused (500): ", "The hosting agent refused (500): "},
      {"status without number", "HTTP/1.0 OK\r\n\r\n" + list, "The hosting agent sent something unreadable.",
       "The hosting agent sent something unreadable."},
      {"no header end", "HTTP/1.0 200 OK\r\n" + list, "The hosting agent sent something unreadable.",
       "The hosting agent sent something unreadable."},
      {"empty answer", "", "The hosting agent sent something unreadable.",
       "The hosting agent sent something unreadable."},
      // The decoder's own text, not a Failure.
      {"entry lacking template_id", "HTTP/1.0 200 OK\r\n\r\n[{\"id\":\"x\"}]", "missing key \"template_id\"", "ok"},
      {"not JSON", "HTTP/1.0 200 OK\r\n\r\nok", "invalid character 'o' looking for beginning of value", "ok"},
  };
  // Each row gets its own server, which lives only for its iteration.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedUnixServer agent(socketPath(), row.answer);
    auto c = client();
    auto instances = testing::runTask(c.instances());
    EXPECT_EQ(outcome(instances), row.get);
    EXPECT_EQ(outcome(testing::runTask(c.deleteInstance("x"))), row.remove);
    // Only the ok row gets here; it shows that the extra status key is ignored and runtime is
    // read.
    if (instances) {
      EXPECT_EQ(*instances, (std::vector<Instance>{{"blog-1", "blog", "compose"}}));
    }
  }
  // The loop's servers are gone, so the connection fails and gives the unreachable Failure itself,
  // not a decoder error.
  auto missing = testing::runTask(client().deleteDomain("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<AgentIPCClient::Failure>(missing.error()), AgentIPCClient::Failure::unreachable());
  EXPECT_EQ(AgentIPCClient::description(missing.error()), "The hosting agent is not answering on this computer.");
}

// Keys match exactly: templateId is not template_id, runtime may be absent or null (both none) but
// not a number, and the top level must be an array.
TEST(AgentIPCDecodeTest, RecordsTakeTheirKeysExactly) {
  auto instances = decodeAgentInstances(
      R"([{"id":"a","template_id":"t"},{"id":"b","template_id":"t","runtime":null},{"id":"c","template_id":"t","runtime":"docker"}])");
  ASSERT_TRUE(instances) << instances.error().message();
  EXPECT_EQ(*instances, (std::vector<Instance>{{"a", "t", std::nullopt}, {"b", "t", std::nullopt}, {"c", "t", "docker"}}));
  EXPECT_FALSE(decodeAgentInstances(R"([{"id":"a","templateId":"t"}])"));
  EXPECT_FALSE(decodeAgentInstances(R"([{"id":"a","template_id":"t","runtime":3}])"));
  EXPECT_FALSE(decodeAgentInstances(R"({"id":"a","template_id":"t"})"));

  auto domains = decodeAgentDomains(R"([{"domain":"a.example","status":"bound"}])");
  ASSERT_TRUE(domains);
  EXPECT_EQ(*domains, (std::vector<AgentIPCClient::Domain>{{"a.example"}}));
  // A key spelt Domain does not count as domain.
  EXPECT_FALSE(decodeAgentDomains(R"([{"Domain":"a.example"}])"));
}

// The link's state from the system status: an agent that does not report
// it, or reports a state this app does not know, gives none (unknown,
// never refused); a member of the wrong kind is an error.
TEST(AgentIPCDecodeTest, TheCloudLinkOfTheSystemStatus) {
  using Link = AgentIPCClient::CloudLink;
  using State = Link::State;
  struct Row {
    const char* body;
    std::optional<Link> want;  // none: unknown
  } rows[] = {
      {R"({"agent_version":"1","cloud_link":{"state":"refused","http_status":401,"since":1700000000}})",
       Link{State::refused, 401, 1700000000}},
      {R"({"cloud_link":{"state":"connected","http_status":0,"since":1700000001}})", Link{State::connected, 0, 1700000001}},
      {R"({"cloud_link":{"state":"connecting"}})", Link{State::connecting, 0, 0}},
      {R"({"cloud_link":{"state":"disabled","http_status":0,"since":0}})", Link{State::disabled, 0, 0}},
      {R"({"agent_version":"1","counters":{}})", std::nullopt},
      {R"({"cloud_link":null})", std::nullopt},
      {R"({"cloud_link":{"state":"suspended","http_status":403}})", std::nullopt},
  };
  // Every body here decodes without error; the link is none where cloud_link is missing, null or
  // names an unknown state, so an agent this app cannot read is never taken as refused.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto got = decodeAgentCloudLink(row.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }
  // These are errors instead: cloud_link as a string, a link without state, http_status as a
  // string, and bodies that are not an object.
  for (const char* wrong : {R"({"cloud_link":"refused"})", R"({"cloud_link":{"http_status":401}})",
                            R"({"cloud_link":{"state":"refused","http_status":"401"}})", "[]", "refused"}) {
    EXPECT_FALSE(decodeAgentCloudLink(wrong)) << wrong;
  }
}

// Letters, digits, "-._~" and the delimiters "!$&'()*+,=:@" pass through; "/", "?", "#", "%", ";",
// space, the other unsafe characters and bytes outside ASCII become upper-case %XX, and empty
// input stays empty.
TEST(AgentIPCEscapeTest, OneSegmentAlways) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"a/b c", "a%2Fb%20c"},
      {"AZaz09-._~!$&'()*+,=:@", "AZaz09-._~!$&'()*+,=:@"},
      {"?#%;", "%3F%23%25%3B"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xc3\xb6", "%C3%B6"},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(AgentIPCClient::escape(row.in), row.want);
  }
}

}  // namespace
}  // namespace tessal::app
