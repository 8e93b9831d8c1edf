// The agent's local API as its clients reach it: curl over the unix socket,
// as the agent's own user, as another user (setpriv) and as root inside a
// container of the real Docker engine.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/integration/docker_names.h"
#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"
#include "tests/integration/agent_process.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::scaled;

using testing::kDockerSocket;

// Each test starts the agent binary in a fresh temporary home whose config puts the socket inside
// that home, and drives the agent's HTTP API by running the curl program over that socket. The
// output of each request is parsed into a Reply holding status, content type, Allow header and
// JSON body. SetUp waits for the "ipc listening" log line before any test sends a request.
// TearDown sends SIGTERM, expects exit code 0 and the socket removed, then deletes the home. The
// tests cover socket mode, the instance, domain and template routes, the audit log, access by
// another user and by root in a container, and refusal to start without the right sealing key.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  std::string allow;
  json value;  // the body, when it is JSON
};

// Splits curl's output: the body, then the lines that -w appends.
Reply parseCurl(const std::string& out) {
  // With no marker the default Reply comes back with status 0, so the caller fails on the status
  // check rather than on a parse error.
  Reply r;
  // rfind takes the last marker, so a body that itself contains "\n@@" is not cut early. For
  // example, "{\"ok\":true}\n\n@@200 application/json\n" gives body "{\"ok\":true}\n", and
  // marker+3 skips "\n@@".
  size_t marker = out.rfind("\n@@");
  if (marker == std::string::npos) return r;
  r.body = out.substr(0, marker);
  std::istringstream tail(out.substr(marker + 3));
  std::string code;
  // Reads the status code up to the space; atoi turns a non-numeric code into 0. The rest of the
  // line is the content type.
  std::getline(tail, code, ' ');
  r.status = std::atoi(code.c_str());
  std::getline(tail, r.contentType);
  // The match is exact, so plain-text replies like "text/plain; charset=utf-8" leave value null.
  // Passing false for allow_exceptions makes bad JSON yield a discarded value instead of throwing.
  if (r.contentType == "application/json") r.value = json::parse(r.body, nullptr, false);
  return r;
}

// Holds one agent process at a time; startAgent replaces agent_, so a test that restarts must stop
// the running agent first, as the sealing-key test does.
class IpcCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The binary under test comes only from the environment; without it every test stops in SetUp.
    const char* bin = std::getenv("TESSAL_AGENT_BIN");
    ASSERT_NE(bin, nullptr) << "TESSAL_AGENT_BIN not set";
    // mkdtemp rewrites the XXXXXX in the string's own buffer, so tmpl then holds the unique
    // folder's name.
    std::string tmpl = (fs::temp_directory_path() / "ipc_curl.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // Others may pass through to the socket's folder; the socket's own mode decides.
    fs::permissions(home_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The same path goes to the agent's config, to every curl call and to TearDown's check that
    // shutdown unlinked it.
    socket_ = (home_ / "run" / "agent-v2.sock").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // startAgent reads it.
    std::ofstream(home_ / "agent.yml") << "paths:\n  socket: " << socket_ << "\ningress:\n  disabled: true\n";
    bin_ = bin;
    startAgent();
    // Requests sent before this line could find no socket yet; the agent's stderr is printed if
    // the wait times out.
    ASSERT_TRUE(agent_->waitForLine("\"msg\":\"ipc listening\"", scaled(10s))) << agent_->stderrText();
  }

  void startAgent() {
    // HOME is the temporary folder, so the audit log, the database and the sealing key land under
    // home_, where auditLines and the key test look for them.
    AgentProcess::Env env{{"HOME", home_.string()},
                          {"TESSAL_LOG_LEVEL", "debug"},
                          {"TESSAL_CREDENTIALS_DIR", std::nullopt},
                          {"DOCKER_HOST_SOCKET", std::nullopt}};
    // The Docker socket given is a file the test never creates, so no engine answers the agent and
    // the logs route finds no container.
    agent_ = std::make_unique<AgentProcess>(
        bin_, std::vector<std::string>{"--config", (home_ / "agent.yml").string(), "--docker-socket",
                                       (home_ / "no-docker.sock").string()},
        env);
    // ASSERT in a void helper only leaves the helper; the calling test keeps running.
    ASSERT_TRUE(agent_->started());
  }

  void stopAgent() {
    agent_->signal(SIGTERM);
    // A clean shutdown must exit with 0; the stderr text explains any other code.
    EXPECT_EQ(agent_->waitExit(scaled(10s)), 0) << agent_->stderrText();
  }

  void TearDown() override {
    if (agent_) {
      agent_->signal(SIGTERM);
      auto status = agent_->waitExit(scaled(10s));
      EXPECT_EQ(status, 0);
      // The agent must unlink its socket on SIGTERM.
      EXPECT_FALSE(fs::exists(socket_)) << "socket left behind";
      if (HasFailure()) std::cerr << "agent stderr:\n" << agent_->stderrText() << '\n';
    }
    // The process is released before its home folder is removed.
    agent_.reset();
    fs::remove_all(home_);
  }

  // curl over the agent's socket; `prefix` runs it as someone else.
  Reply curl(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> headers = {}, std::vector<std::string> prefix = {}) {
    // The prefix goes first, so with setpriv the whole curl line becomes setpriv's command.
    std::vector<std::string> argv = std::move(prefix);
    for (std::string a : {"curl", "-sS", "--max-time", "10", "--unix-socket", socket_.c_str(), "-X", method.c_str(),
                          "-w", "\n@@%{http_code} %{content_type}\n", "-D", "-"}) {
      argv.push_back(a);
    }
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    // Only a non-empty body adds the JSON header and data, so passing "" sends a POST with no body
    // at all, which the upsert route answers with "EOF".
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("http://localhost" + path);
    auto run = tt::runProgram(argv, scratch_.path());
    // Without -f curl exits 0 on 4xx and 5xx replies too, so this checks only that the request
    // went through.
    EXPECT_EQ(run.status, 0) << run.err;
    // Headers first (-D -), then the body.
    size_t split = run.out.find("\r\n\r\n");
    // The first blank line ends the headers; if there is none the whole output is parsed as body
    // and marker.
    std::string headerText = split == std::string::npos ? "" : run.out.substr(0, split);
    Reply r = parseCurl(split == std::string::npos ? run.out : run.out.substr(split + 4));
    // The search includes the preceding CRLF, so it matches only a header line after the status
    // line; at+9 skips "\r\nAllow: ".
    if (size_t at = headerText.find("\r\nAllow: "); at != std::string::npos) {
      r.allow = headerText.substr(at + 9, headerText.find("\r\n", at + 9) - (at + 9));
    }
    return r;
  }

  // A missing log yields an empty list; a line that is not JSON makes json::parse throw.
  std::vector<json> auditLines() {
    std::ifstream in(home_ / "Library" / "Application Support" / "tessal" / "audit.log");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  std::string issueSecret(const std::string& id) {
    Reply r = curl("POST", "/v1/admin/instances/" + id + "/secret");
    EXPECT_EQ(r.status, 200) << r.body;
    // Returns "" when the reply has no secret, which later length checks catch.
    return r.value.value("secret", "");
  }

  std::string bin_;
  fs::path home_;
  std::string socket_;
  // Working folder for every program the tests run.
  tt::TempDir scratch_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(IpcCurlTest, SocketIsPrivateToTheAgentsUserAndGroup) {
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The 07777 mask drops the file-type bits, leaving the permission bits, which must be exactly rw
  // for owner and group.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(IpcCurlTest, InstanceRoutesEndToEnd) {
  Reply r = curl("GET", "/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(r.value.value("ok", false), true);
  // The server's trailing newline survives because parseCurl cuts only at the marker's own
  // newline.
  EXPECT_TRUE(r.body.ends_with("}\n"));

  EXPECT_EQ(curl("GET", "/v1/admin/instances").body, "[]\n");
  r = curl("POST", "/v1/admin/instances",
           R"({"id":"web","template_id":"nginx","desired_state":"stopped",)"
           R"("config":{"env":{"DB_PASSWORD":"hunter2","PORT":"80"},"__input":{"port":80}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value, json({{"ok", true}, {"id", "web"}}));

  r = curl("GET", "/v1/admin/instances");
  ASSERT_EQ(r.value.size(), 1u) << r.body;
  // The secret-looking key is masked while PORT is shown as sent.
  EXPECT_EQ(r.value[0]["config"]["env"], json({{"DB_PASSWORD", "<redacted>"}, {"PORT", "80"}}));
  EXPECT_EQ(r.value[0]["sanitized"], true);
  // The plain value must not appear anywhere in the listing.
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
  // The __input part of the config comes back through its own route.
  EXPECT_EQ(curl("GET", "/v1/admin/instances/web/config-input").value, json({{"id", "web"}, {"input", {{"port", 80}}}}));

  r = curl("POST", "/v1/admin/instances/web/state", R"({"state":"installed"})");
  EXPECT_EQ(r.value, json({{"ok", true}, {"id", "web"}, {"state", "installed"}}));
  r = curl("POST", "/v1/admin/instances/web/state", R"({"state":"installed"})");
  // Repeating the same state is answered as a no-op.
  EXPECT_EQ(r.value.value("noop", false), true);
  r = curl("POST", "/v1/admin/instances/web/state", R"({"state":"removed"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.value["error"], R"(state must be 'installed' or 'stopped', got "removed")");
  // A body-less POST gets the decoder's "EOF" as its error.
  EXPECT_EQ(curl("POST", "/v1/admin/instances", "").value["error"], "EOF");

  EXPECT_EQ(curl("POST", "/v1/admin/reconcile").value, json({{"ok", true}, {"triggered", true}}));
  // No container of that name on the engine: the route looked and says so.
  r = curl("GET", "/v1/admin/instances/web/logs?tail=10");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.value["error"], R"(no container found for instance "web" service "")");
  // "a%20b" decodes to an id containing a space, which the route refuses before looking anything
  // up.
  EXPECT_EQ(curl("GET", "/v1/admin/instances/a%20b/logs").value["error"], "invalid instance id");

  // Plain-text router answers.
  r = curl("GET", "/v1/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  r = curl("PUT", "/v1/admin/reconcile");
  EXPECT_EQ(r.status, 405);
  // A method the route lacks gets 405 with the allowed methods in the Allow header.
  EXPECT_EQ(r.allow, "POST");

  // Without hard=1 the delete only marks the instance; hard=1 then removes it, and a third call
  // finds nothing.
  r = curl("DELETE", "/v1/admin/instances/web");
  EXPECT_EQ(r.value, json({{"ok", true}, {"marked_removed", "web"}}));
  r = curl("DELETE", "/v1/admin/instances/web?hard=1");
  EXPECT_EQ(r.value, json({{"ok", true}, {"deleted", "web"}}));
  r = curl("DELETE", "/v1/admin/instances/web");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"not found\"}\n");

  std::vector<std::string> ops;
  for (const auto& line : auditLines()) {
    if (line["actor"] == "tessalctl") ops.push_back(line["op"]);
  }
  // The expectation admits exactly these three ops in this order: the no-op repeat, the refused
  // state and the reconcile add none, and the two successful deletes add only one line.
  EXPECT_EQ(ops, (std::vector<std::string>{"instance.upsert", "instance.set_state", "instance.delete"}));
}

// The proxy is disabled in this agent's configuration: its manager is still
// wired to the routes and reloads by doing nothing.
TEST_F(IpcCurlTest, DomainRoutesEndToEnd) {
  Reply r = curl("POST", "/v1/admin/domains", R"({"domain":"shop.localhost"})");
  EXPECT_EQ(r.value, json({{"ok", true}, {"domain", "shop.localhost"}}));
  r = curl("POST", "/v1/admin/bindings", R"({"domain":"shop.localhost","local_port":3000})");
  EXPECT_EQ(r.status, 200);
  r = curl("GET", "/v1/admin/domains");
  ASSERT_EQ(r.value.size(), 1u);
  // A binding given only a domain and a local port is listed with mode "root".
  EXPECT_EQ(r.value[0]["binding"]["mode"], "root");
  EXPECT_EQ(curl("POST", "/v1/admin/ingress/reload").value, json({{"ok", true}, {"reloaded", true}}));
  EXPECT_EQ(curl("DELETE", "/v1/admin/domains/shop.localhost").value, json({{"ok", true}, {"deleted", "shop.localhost"}}));
  EXPECT_EQ(curl("GET", "/v1/admin/domains").body, "[]\n");
}

TEST_F(IpcCurlTest, TemplateRoutesWithTheInstanceSecret) {
  ASSERT_EQ(curl("POST", "/v1/admin/instances", R"({"id":"app","template_id":"t","desired_state":"stopped"})").status,
            200);
  const std::string secret = issueSecret("app");
  // The secret is 64 characters long.
  ASSERT_EQ(secret.size(), 64u);
  const std::string auth = "Authorization: Bearer " + secret;

  Reply r = curl("GET", "/v1/template/self", "", {auth});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.value["id"], "app");
  r = curl("POST", "/v1/template/state", R"({"state":"warming","payload":{"pct":40}})", {auth});
  EXPECT_EQ(r.value, json({{"ok", true}}));
  // State posted by the template shows up as the instance's observed_state.
  EXPECT_EQ(curl("GET", "/v1/admin/instances").value[0]["observed_state"], "warming");
  r = curl("POST", "/v1/template/event", R"({"type":"ready"})", {auth});
  EXPECT_EQ(r.status, 202);
  // 202 means the event is handled later, so the test waits for the agent's log line.
  EXPECT_TRUE(agent_->waitForLine("\"msg\":\"template event\"", scaled(5s)));

  // A lowercase "bearer" scheme is treated as no token at all.
  EXPECT_EQ(curl("GET", "/v1/template/self", "", {"Authorization: bearer " + secret}).value["error"],
            "missing bearer token");
  // Issuing a new secret makes the earlier one answer 401.
  issueSecret("app");
  r = curl("GET", "/v1/template/self", "", {auth});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.value["error"], "invalid token");
}

TEST_F(IpcCurlTest, AnotherUserReachesOnlyTheUnguardedRoutes) {
  ASSERT_EQ(curl("POST", "/v1/admin/instances", R"({"id":"app","template_id":"t","desired_state":"stopped"})").status,
            200);
  // The secret is issued before the skip so the template call below has a valid token.
  const std::string secret = issueSecret("app");
  if (::getuid() != 0) GTEST_SKIP() << "switching to another user needs root";

  // A member of the socket's group passes the file mode; the guard decides.
  struct stat st {};
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  // Runs curl as uid and gid 65534 with the socket's group added, so the file mode lets it connect
  // and only the agent's own check applies.
  const std::vector<std::string> inGroup = {"setpriv", "--reuid", "65534", "--regid", "65534",
                                            "--groups", std::to_string(st.st_gid)};
  Reply r = curl("GET", "/v1/admin/instances", "", {}, inGroup);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_NE(r.value.value("error", "").find("forbidden"), std::string::npos) << r.body;
  r = curl("POST", "/v1/admin/instances/app/state", R"({"state":"installed"})", {}, inGroup);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(curl("GET", "/v1/health", "", {}, inGroup).status, 200);
  // Health and template routes are served to this user; only admin routes are refused.
  EXPECT_EQ(curl("GET", "/v1/template/self", "", {"Authorization: Bearer " + secret}, inGroup).status, 200);

  // Without the group the socket's mode keeps the caller out altogether.
  auto run = tt::runProgram({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "curl", "-sS",
                             "--max-time", "10", "--unix-socket", socket_, "http://localhost/v1/health"},
                            scratch_.path());
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("Couldn't connect"), std::string::npos) << run.err;
}

// Root inside a container, with the agent's socket bound in as the reconciler
// binds it, runs the host's own curl through the host's dynamic loader (the
// busybox image has neither curl nor a unix-socket client).
TEST_F(IpcCurlTest, RootInAContainerIsRefusedOnAdminRoutesButServedOnTemplateRoutes) {
  auto ping = tt::runProgram({"curl", "-sf", "--max-time", "3", "--unix-socket", kDockerSocket, "http://docker/_ping"},
                             scratch_.path());
  // Without a reachable engine the test is skipped, not failed.
  if (ping.status != 0) GTEST_SKIP() << "no Docker engine answers at " << kDockerSocket;
  fs::path loader;
  for (const char* candidate : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
    // canonical resolves symlinks; if both candidates exist, the later one wins.
    if (fs::exists(candidate)) loader = fs::canonical(candidate);
  }
  ASSERT_FALSE(loader.empty()) << "no known dynamic loader on this host";
  // Only /usr is bound into the container, so the resolved loader must live there.
  ASSERT_TRUE(loader.string().starts_with("/usr/")) << loader;

  ASSERT_EQ(curl("POST", "/v1/admin/instances", R"({"id":"app","template_id":"t","desired_state":"stopped"})").status,
            200);
  const std::string secret = issueSecret("app");

  const std::string tag = "tessal-ipc-test:" + testing::runId();
  // The tag includes the run id so parallel runs do not share an image.
  auto made = tt::runProgram({testing::dockerFixture("make-busybox-image").string(), tag}, scratch_.path());
  ASSERT_EQ(made.status, 0) << made.err;

  const std::string inside = "/run/tessal/agent.sock";
  // Doubled braces let fmt emit curl's literal %{http_code}. No -D here, so parseCurl gets body
  // and marker directly and no Allow header is read.
  const std::string curlCmd = fmt::format(
      "{} --library-path {} /usr/bin/curl -sS --max-time 10 --unix-socket {} -w '\\n@@%{{http_code}} "
      "%{{content_type}}\\n'",
      loader.string(), loader.parent_path().string(), inside);
  // The two requests are separated by a "##" line so their outputs can be split apart.
  const std::string script = fmt::format(
      "{0} http://localhost/v1/admin/instances; echo '##'; "
      "{0} -H 'Authorization: Bearer {1}' http://localhost/v1/template/self",
      curlCmd, secret);
  // The container has no network, runs as root, sees the agent socket at the inside path and the
  // host's /usr read-only.
  auto run = tt::runProgram({"docker", "run", "--rm", "--network", "none", "--user", "0:0", "-v",
                             socket_ + ":" + inside, "-v", "/usr:/usr:ro", tag, "/bin/sh", "-c", script},
                            scratch_.path());
  // The image is removed before the assert, so a failed run still cleans it up.
  tt::runProgram({"docker", "image", "rm", "-f", tag}, scratch_.path());
  ASSERT_EQ(run.status, 0) << run.err << run.out;

  size_t split = run.out.find("##\n");
  ASSERT_NE(split, std::string::npos) << run.out;
  Reply admin = parseCurl(run.out.substr(0, split));
  Reply self = parseCurl(run.out.substr(split + 3));
  EXPECT_EQ(admin.status, 403) << run.out;
  EXPECT_NE(admin.value.value("error", "").find("forbidden"), std::string::npos) << admin.body;
  EXPECT_EQ(self.status, 200) << run.out;
  EXPECT_EQ(self.value.value("id", ""), "app");
}

// The store's sealed values belong to the key in the credentials folder: without
// it, or with another key, the agent refuses to start and leaves the store as
// it is; with the key back it starts and reads them.
TEST_F(IpcCurlTest, LostSealingKeyStopsTheStartUntilItIsBack) {
  Reply r = curl("POST", "/v1/admin/instances",
                 R"({"id":"web","template_id":"nginx","desired_state":"stopped",)"
                 R"("config":{"env":{"DB_PASSWORD":"hunter2"},"__input":{"port":80}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  issueSecret("web");
  // The agent stops so the database can be read with sqlite3 while nothing writes to it.
  stopAgent();

  const fs::path dataDir = home_ / "Library" / "Application Support" / "tessal";
  const fs::path keyDir = home_ / ".local" / "share" / "tessal-credentials";
  auto sealedRows = [&] {
    // sqlite3's default output separates columns with "|", which the "web|" prefix check below
    // relies on.
    auto run = tt::runProgram({"sqlite3", (dataDir / "agent.db").string(),
                               "SELECT id, config_json FROM instances; SELECT secret FROM instance_secrets;"},
                              scratch_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  const std::string before = sealedRows();
  ASSERT_NE(before.find("web|tessal-sealed:v1:"), std::string::npos) << before;
  const std::string key = tt::readText(keyDir / "store.key");
  // The key file is exactly 32 bytes.
  ASSERT_EQ(key.size(), 32u);

  struct Row {
    const char* name;
    std::optional<std::string> keyFile;  // nullopt: the key folder is deleted
    std::string want;
  };
  const Row rows[] = {
      {"key folder deleted", std::nullopt, "sealing key " + (keyDir / "store.key").string() + " is missing"},
      {"another key", std::string(32, 'k'),
       "sealing key " + (keyDir / "store.key").string() + " does not open the values sealed in"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from no key folder; the second row then writes a wrong key of the same
    // length.
    fs::remove_all(keyDir);
    if (row.keyFile) {
      fs::create_directories(keyDir);
      fs::permissions(keyDir, fs::perms::owner_all);
      tt::writeText(keyDir / "store.key", *row.keyFile);
      // The key file is readable and writable only by its owner, as is the folder.
      fs::permissions(keyDir / "store.key", fs::perms::owner_read | fs::perms::owner_write);
    }
    startAgent();
    // Exit code 1 means the agent refused to start.
    EXPECT_EQ(agent_->waitExit(scaled(10s)), 1);
    // The process has already exited, so its output is already captured and a short wait is
    // enough.
    auto line = agent_->waitForLine("\"msg\":\"open store\"", 10ms);
    ASSERT_TRUE(line) << agent_->stderrText();
    EXPECT_NE(line->find(row.want), std::string::npos) << *line;
    // A failed start must leave the sealed rows byte for byte as they were.
    EXPECT_EQ(sealedRows(), before);
    EXPECT_EQ(fs::exists(keyDir / "store.key"), row.keyFile.has_value()) << "no key is made for a sealed store";
  }

  // The key back in place: the agent starts and reads what was sealed.
  fs::remove_all(keyDir);
  fs::create_directories(keyDir);
  fs::permissions(keyDir, fs::perms::owner_all);
  // The key read earlier is written back unchanged.
  tt::writeText(keyDir / "store.key", key);
  fs::permissions(keyDir / "store.key", fs::perms::owner_read | fs::perms::owner_write);
  startAgent();
  ASSERT_TRUE(agent_->waitForLine("\"msg\":\"ipc listening\"", scaled(10s))) << agent_->stderrText();
  r = curl("GET", "/v1/admin/instances");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.value.size(), 1u) << r.body;
  // The sealed value is read back, then masked in the listing as before the restart.
  EXPECT_EQ(r.value[0]["config"]["env"], json({{"DB_PASSWORD", "<redacted>"}}));
  EXPECT_EQ(curl("GET", "/v1/admin/instances/web/config-input").value, json({{"id", "web"}, {"input", {{"port", 80}}}}));
}

}  // namespace
}  // namespace tessal
