// The suite's machine-state check (tests/integration/machine_state) on a
// folder of the test's own in place of the machine agent's, through the
// real docker client, with a stand-in engine on a socket of the test's own
// whose objects each case sets before and after the suite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/source_dir.h"
#include "tests/support/app/scripted_unix_server.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using ::testing::HasSubstr;
using nlohmann::json;

// A container, volume or network as the engine tells of it.
struct Object {
  // One of "container", "volume" or "network". reply compares against exactly these strings.
  std::string kind;
  std::string id;
  std::string name;
  json labels;
  // started and network appear only in a container's inspect output, so only containers can differ
  // in these fields.
  std::string started = "2025-01-01T00:00:00Z";  // containers
  std::string network = "tessal-edge";           // containers
};

// What agents label their objects with: "tessal.managed", the store's mark
// and, in a named test run, the run's name.
json agentLabels(const std::string& run, const std::string& store) {
  // For example, agentLabels("", "mach") gives {"tessal.managed":"1","tessal.store":"mach"} with
  // no run label, which is how the rows mark the machine's own objects.
  json labels{{"tessal.managed", "1"}, {"tessal.store", store}};
  if (!run.empty()) labels["tessal.test.run"] = run;
  return labels;
}

Object proxy(const std::string& id, const std::string& run, const std::string& store) {
  // A proxy is always a container named tessal-caddy, whatever its id. The start time and network
  // keep their defaults.
  return {"container", id, "tessal-caddy", agentLabels(run, store)};
}

Object made(const std::string& kind, const std::string& id, const std::string& run, const std::string& store) {
  // A volume's name is its id.
  return {kind, id, kind == "volume" ? id : kind + "-" + id, agentLabels(run, store)};
}

// The engine's objects; nullopt: an engine that answers nothing but errors.
using Engine = std::optional<std::vector<Object>>;

// Answers the requests of `docker ps`, `volume ls`, `network ls` and their
// inspects (filters by label and by name included) from the objects set.
class StandInEngine {
 public:
  // Every request path the server receives is handed to reply. reply reads the objects under mu_.
  explicit StandInEngine(const fs::path& socket)
      : server_(socket.string(), [this](const std::string& path) { return reply(path); }) {}

  // The swap is made under the lock, so a request being answered sees either the whole old set or
  // the whole new one.
  void set(Engine engine) {
    std::lock_guard lock(mu_);
    engine_ = std::move(engine);
  }

 private:
  // head must end each of its own headers with \r\n, as in "Api-Version: 1.43\r\n". Content-Length
  // is the body's byte count.
  static std::string answer(int status, const std::string& body, const std::string& head = {}) {
    return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" + head +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Decodes percent escapes, so "%7B" becomes '{' and '+' becomes a space. A '%' without two more
  // characters after it is kept as it is.
  static std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += text[i] == '+' ? ' ' : text[i];
      }
    }
    return out;
  }

  // The engine's filters: {"label": {"key": true} or {"key=value": true},
  // "name": {"regex": true}}; every key given must match.
  static bool passes(const Object& object, const json& filters) {
    // A missing filter kind is taken as an empty object, so a request without filters lists every
    // object of the asked kind.
    const json labels = filters.value("label", json::object());
    const json names = filters.value("name", json::object());
    for (const auto& [wanted, _] : labels.items()) {
      // For example, "tessal.test.run=this-run" needs that key with that value, while
      // "tessal.managed" without '=' needs only the key to be present, because substr(0, npos)
      // keeps the whole text.
      const size_t eq = wanted.find('=');
      const std::string key = wanted.substr(0, eq);
      if (!object.labels.contains(key)) return false;
      if (eq != std::string::npos && object.labels[key] != wanted.substr(eq + 1)) return false;
    }
    for (const auto& [pattern, _] : names.items()) {
      // Names are matched with "/" in front, the form in which the engine gives them, so a pattern
      // "^/tessal-caddy$" matches the proxy.
      if (!std::regex_search("/" + object.name, std::regex(pattern))) return false;
    }
    return true;
  }

  // Each kind gets its own shape. A volume's Name is its id, and every container is reported
  // running, on its single network, with its start time.
  static json inspected(const Object& o) {
    if (o.kind == "volume") return {{"Name", o.id}, {"Driver", "local"}, {"Labels", o.labels}, {"Scope", "local"}};
    if (o.kind == "network") return {{"Id", o.id}, {"Name", o.name}, {"Labels", o.labels}, {"Scope", "local"}};
    return {{"Id", o.id},
            {"Name", "/" + o.name},
            {"State", {{"Status", "running"}, {"Running", true}, {"StartedAt", o.started}}},
            {"Config", {{"Labels", o.labels}}},
            {"NetworkSettings", {{"Networks", {{o.network, json::object()}}}}}};
  }

  std::string reply(const std::string& target) {
    std::lock_guard lock(mu_);
    // With no objects set, every request fails, the ping included, as an engine that is down
    // would.
    if (!engine_) return answer(500, R"({"message":"the engine is down"})");
    // An API version prefix is optional and dropped. "/v1.43/containers/json?filters=..." gives
    // the path "/containers/json" and the query "filters=...".
    static const std::regex versioned(R"(^(/v[0-9.]+)?(/[^?]*)(\?(.*))?$)");
    std::smatch parts;
    if (!std::regex_match(target, parts, versioned)) return answer(404, R"({"message":"no such path"})");
    const std::string path = parts[2];
    json filters = json::object();
    // The filters parameter may stand first or after an '&'. Its value runs up to the next '&' and
    // is unescaped before being parsed as JSON.
    static const std::regex filtersParam(R"((^|&)filters=([^&]*))");
    std::smatch found;
    const std::string query = parts[4];
    if (std::regex_search(query, found, filtersParam)) filters = json::parse(unescape(found[2]));

    if (path == "/_ping") return answer(200, "OK", "Api-Version: 1.43\r\n");
    static const std::regex list(R"(^/(containers/json|volumes|networks)$)");
    static const std::regex one(R"(^/(containers|volumes|networks)/([^/]+)(/json)?$)");
    std::smatch asked;
    // Containers are listed in a short form with a Names array, volumes are wrapped in
    // {"Volumes":[...],"Warnings":[]}, and networks are listed in their inspect form.
    if (std::regex_match(path, asked, list)) {
      const std::string kind = asked[1] == "containers/json" ? "container" : asked[1] == "volumes" ? "volume" : "network";
      json listed = json::array();
      for (const Object& o : *engine_) {
        if (o.kind != kind || !passes(o, filters)) continue;
        json entry = inspected(o);
        if (kind == "container") entry = {{"Id", o.id}, {"Names", {"/" + o.name}}, {"Labels", o.labels}};
        listed.push_back(entry);
      }
      return answer(200, (kind == "volume" ? json{{"Volumes", listed}, {"Warnings", json::array()}} : listed).dump());
    }
    // An object is found by id or by name, and filters do not apply here. The optional "/json"
    // suffix covers the container inspect path "/containers/<id>/json".
    if (std::regex_match(path, asked, one)) {
      const std::string kind = asked[1] == "containers" ? "container" : asked[1] == "volumes" ? "volume" : "network";
      for (const Object& o : *engine_) {
        if (o.kind == kind && (o.id == asked[2] || o.name == asked[2])) return answer(200, inspected(o).dump());
      }
    }
    return answer(404, R"({"message":"No such object"})");
  }

  std::mutex mu_;
  Engine engine_;
  tessal::app::testing::ScriptedUnixServer server_;  // last: answers only once the rest is set
};

class MachineStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user (the case that runs as one) reaches everything but the
    // agent's own folder.
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::create_directories(folder());
    fs::create_directory(dir_.path() / "state");
    // The state folder is opened to all users so that a run switched to another user by setpriv
    // can still write there.
    fs::permissions(dir_.path() / "state", fs::perms(0777));
  }

  fs::path folder() const { return dir_.path() / "machine"; }

  // `machine_state <step>` asking the stand-in engine, as `user`'s numeric
  // id when one is given.
  tt::RunResult run(const char* step, std::optional<uid_t> user = std::nullopt) {
    std::vector<std::string> argv;
    // setpriv sets the real and effective user and group to the given id and drops supplementary
    // groups before anything else runs.
    if (user) {
      const std::string id = std::to_string(*user);
      argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    // Dropping DOCKER_CONTEXT lets DOCKER_HOST decide which engine is asked, and DOCKER_CONFIG
    // points into the test's folder. TESSAL_TEST_RUN names the run whose label the check treats as
    // this suite's. Both steps get the same state/before path, so check finds what record left
    // there.
    for (std::string arg : {std::string("env"), std::string("-u"), std::string("DOCKER_CONTEXT"),
                            "DOCKER_HOST=unix://" + socket().string(), "DOCKER_CONFIG=" + (dir_.path() / "docker").string(),
                            "TESSAL_MACHINE_FOLDER=" + folder().string(), std::string("TESSAL_TEST_RUN=this-run"),
                            (fs::path(tessal::testing::sourceDir()) / "tests/integration/machine_state").string(),
                            std::string(step), (dir_.path() / "state/before").string()}) {
      argv.push_back(arg);
    }
    return tt::runProgram(argv, dir_.path() / "state");
  }

  fs::path socket() const { return dir_.path() / "engine.sock"; }

  tt::TempDir dir_;
  // Members are built in declaration order, so dir_ exists before socket() derives a path from it.
  // They are destroyed in reverse order, so the server goes before the folder.
  StandInEngine engine_{socket()};
};

TEST_F(MachineStateTest, JudgesTheEnginesObjectsByTheRunsLabel) {
  const Object machine = proxy("m1", "", "mach");
  // restarted differs from machine only by its start time and network, and relabelled only by one
  // added label.
  Object restarted = machine;
  restarted.started = "2025-02-02T00:00:00Z";
  restarted.network = "app-net";
  Object relabelled = machine;
  relabelled.labels["tessal.config"] = "2";
  struct Row {
    const char* name;
    Engine before;
    Engine after;
    // Each text in fails must appear on stderr with exit status 1. Each text in notes must appear
    // on stdout whether the row passes or fails.
    std::vector<const char*> fails;  // empty: passes
    std::vector<const char*> notes = {};
    bool agentWrites = false;  // the machine's agent writes its journal meanwhile
  };
  const Row rows[] = {
      {"nothing at all", std::vector<Object>{}, std::vector<Object>{}, {}},
      {"the machine's proxy stays", std::vector{machine}, std::vector{machine}, {}},
      {"the machine's proxy is gone",
       std::vector{machine},
       std::vector<Object>{},
       {"the machine's own tessal-caddy, there before the suite, is gone or changed"}},
      {"the machine's proxy relabelled", std::vector{machine}, std::vector{relabelled}, {"is gone or changed"}},
      {"the machine's proxy replaced by one of this run",
       std::vector{machine},
       std::vector{proxy("t1", "this-run", "t")},
       {"is gone or changed", "a test left the container tessal-caddy (t1)"}},
      {"the engine unreachable after", std::vector{machine}, std::nullopt, {"gone or changed"}},
      {"the machine's agent works meanwhile: its journal, its proxy's restart, a volume of its store",
       std::vector{machine, made("network", "n0", "", "mach")},
       std::vector{restarted, made("network", "n0", "", "mach"), made("volume", "v1", "", "mach")},
       {},
       {"the volume v1 (v1) is of the store mach"},
       true},
      {"this run's proxy left behind",
       std::vector<Object>{},
       std::vector{proxy("t1", "this-run", "t")},
       {"a test left the container tessal-caddy (t1), labelled tessal.test.run=this-run"}},
      {"a new proxy without a run's label",
       std::vector<Object>{},
       std::vector{proxy("n1", "", "n")},
       {"a test left the container tessal-caddy (n1), labelled tessal.test.run=(none)"}},
      {"this run's container, volume and network left behind",
       std::vector<Object>{},
       std::vector{made("container", "c1", "this-run", "t"), made("volume", "v1", "this-run", "t"),
                   made("network", "n1", "this-run", "t")},
       {"a test left the container container-c1 (c1)", "a test left the volume v1 (v1)",
        "a test left the network network-n1 (n1)"}},
      {"a new network of no run and of a store not seen before",
       std::vector{machine},
       std::vector{machine, made("network", "n1", "", "s9")},
       {"a test left the network network-n1 (n1), labelled tessal.test.run=(none)"}},
      {"another run's proxy, container, volume and network",
       std::vector<Object>{},
       std::vector{proxy("o1", "other-run", "o"), made("container", "c2", "other-run", "o"),
                   made("volume", "v2", "other-run", "o"), made("network", "n2", "other-run", "o")},
       {},
       {"the container tessal-caddy (o1) is another run's (tessal.test.run=other-run)",
        "the container container-c2 (c2) is another run's", "the volume v2 (v2) is another run's",
        "the network network-n2 (n2) is another run's"}},
      {"another run's proxy goes", std::vector{proxy("o1", "other-run", "o")}, std::vector<Object>{}, {}},
      {"no engine this user may ask", std::nullopt, std::nullopt, {}},
  };
  // The journal is rewritten to "one" at the start of every row, so every record step starts from
  // the same folder content.
  const fs::path journal = folder() / "agent.db-wal";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tt::writeText(journal, "one");
    engine_.set(row.before);
    // Records while the engine holds the row's before set, then swaps to the after set, so check
    // compares the two.
    auto recorded = run("record");
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    engine_.set(row.after);
    if (row.agentWrites) {
      // The content grows and the modification time jumps an hour ahead, so the folder really did
      // change between record and check, yet such rows expect to pass.
      tt::writeText(journal, "one, and two");
      fs::last_write_time(journal, fs::last_write_time(journal) + std::chrono::hours(1));
    }
    auto checked = run("check");
    if (row.fails.empty()) {
      EXPECT_EQ(checked.status, 0) << checked.err;
    } else {
      // A failed check must exit with exactly 1, not any nonzero status.
      EXPECT_EQ(checked.status, 1) << checked.out;
      for (const char* text : row.fails) EXPECT_THAT(checked.err, HasSubstr(text));
    }
    for (const char* text : row.notes) EXPECT_THAT(checked.out, HasSubstr(text));
  }
}

// A root agent's folder is 0700: a user's suite records and checks what it
// can read around it, and sees a change there.
TEST_F(MachineStateTest, FolderCountsWhatThisUserCanRead) {
  // The engine is empty, so only the folder can make the check differ.
  engine_.set(std::vector<Object>{});
  const fs::path agent = folder() / "agent";
  fs::create_directory(agent);
  tt::writeText(agent / "agent.db", "one");
  // Root reads every folder, so a user stands in for the suite's; any other
  // user finds a folder of mode 0 as closed as root's.
  std::optional<uid_t> user;
  // Running as root, user 65534 stands in and 0700 keeps that user out. Running as anyone else,
  // mode 0 keeps the test's own user out.
  if (::geteuid() == 0) {
    user = 65534;
    ASSERT_EQ(::chmod(agent.c_str(), 0700), 0);
  } else {
    ASSERT_EQ(::chmod(agent.c_str(), 0), 0);
  }
  auto recorded = run("record", user);
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  EXPECT_THAT(recorded.out, HasSubstr("recorded " + folder().string() + " (2)"));
  auto same = run("check", user);
  EXPECT_EQ(same.status, 0) << same.err;

  // A new file in the readable part of the folder must be reported by name.
  tt::writeText(folder() / "left-by-a-test", "");
  auto changed = run("check", user);
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.err, HasSubstr("a test changed " + folder().string()));
  EXPECT_THAT(changed.err, HasSubstr("left-by-a-test"));
  // Mode 0700 is restored so the folder can be listed and its contents removed again.
  ASSERT_EQ(::chmod(agent.c_str(), 0700), 0);
}

}  // namespace
