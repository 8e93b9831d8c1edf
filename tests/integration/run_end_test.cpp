// scripts/run's end on its agent paths (the agent alone, TESSAL_DEMO=0, and
// the agent demo without a display) and on the app's path with a configured
// cloud: however the run ends (SIGTERM to the script alone, twice, or the
// agent ending by itself), the agent, the files made for it and the engine
// the run started are gone, and an engine it found running stays. The end
// runs to its close through a second signal, and after the app has ended.
// The engine, the agent and the app hold none of the descriptors the
// script's caller passed in. The script runs as it is, from a tree whose
// set-up, build, image makers, agent and app are stand-ins, with a stand-in
// dockerd (Python, answering Docker's ping on /var/run/docker.sock) on PATH.
// It runs as root in mount and network namespaces of the test's own: a
// private /run hides the machine's engine, and a docker0 bridge holds the
// bridge's address.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;
using namespace std::chrono_literals;

void writeProgram(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  tt::writeText(path, text);
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace);
}

// Running, not a zombie that is only waiting to be reaped.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

std::vector<std::string> lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The value of a field of /proc/<pid>/status ("State", "SigIgn", ...).
std::string statusField(pid_t pid, const std::string& field) {
  for (const std::string& line : lines("/proc/" + std::to_string(pid) + "/status")) {
    if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

bool inSignalSet(const std::string& hex, int signal) {
  return !hex.empty() && ((std::stoull(hex, nullptr, 16) >> (signal - 1)) & 1) != 0;
}

// The descriptors of `pid` open on `file`.
std::set<std::string> descriptorsOn(pid_t pid, const fs::path& file) {
  std::set<std::string> found;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    if (fs::read_symlink(fd.path(), gone) == file) found.insert(fd.path().filename().string());
  }
  return found;
}

class RunEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the run's namespaces need root";
    const fs::path source = tessal::testing::sourceDir();
    for (const char* script : {"run", "dockerd.sh", "std-fds.sh", "tessal-handler.sh", "root-browser.sh", "caddy.sh"}) {
      fs::create_directories(tree_ / "scripts");
      fs::create_symlink(source / "scripts" / script, tree_ / "scripts" / script);
    }
    for (const char* standIn : {"scripts/setup", "scripts/build", "tests/fixtures/docker/make-caddy-image",
                                "tests/fixtures/docker/make-busybox-image"}) {
      writeProgram(tree_ / standIn, "#!/bin/sh\nexit 0\n");
    }
    writeProgram(tree_ / ".deps/caddy/caddy", "#!/bin/sh\necho v2.11.4\n");
    fs::create_directories(tree_ / "build/Tessal.app/Contents/Resources");
    tt::writeText(tree_ / "build/Tessal.app/Contents/Resources/tessal.desktop",
                  "[Desktop Entry]\nType=Application\nName=Tessal\nExec=/bin/true %u\n"
                  "MimeType=x-scheme-handler/tessal;\n");
    // The agent notes its pid, its parent (the script) and its arguments;
    // it then ends by itself, runs until it is stopped, or (slow) when
    // stopped notes so and ends once the test lets it.
    writeProgram(tree_ / "build/agent/cmd/tessal-agent/tessal-agent",
                 "#!/bin/sh\n[ \"$STANDIN_AGENT\" != slow ] || " + stopsWhenLet("agent") + "echo \"$$ $PPID $*\" >'" +
                     (scratch_.path() / "agent.new").string() + "'\nmv '" + (scratch_.path() / "agent.new").string() +
                     "' '" + agentNote().string() +
                     "'\n[ \"$STANDIN_AGENT\" = stays ] && exec sleep 600\n"
                     "[ \"$STANDIN_AGENT\" = slow ] || exit 3\n" + waitsToStop());
    // The app, likewise: it quits when told, once the test lets it.
    writeProgram(tree_ / "build/Tessal.app/Contents/MacOS/Tessal",
                 "#!/bin/sh\n" + stopsWhenLet("app") + "echo \"$$ $PPID\" >'" + (scratch_.path() / "app.new").string() +
                     "'\nmv '" + (scratch_.path() / "app.new").string() + "' '" + appNote().string() + "'\n" +
                     waitsToStop());
    ASSERT_EQ(::mkfifo(letEnd().c_str(), 0600), 0);
    // A file the script's caller holds open (as descriptors 9, 10 and 251).
    tt::writeText(callersFile(), "");
    // An image inspection finds nothing: the run makes its images (stand-ins).
    writeProgram(bin_ / "docker", "#!/bin/sh\nexit 1\n");
    // The engine notes its pid and its log (standard output), then answers;
    // it notes its stop among the events.
    writeProgram(bin_ / "dockerd", "#!/usr/bin/python3\n"
                                   "import http.server, os, signal, socketserver\n"
                                   "with open('" + engineNote().string() + "', 'a') as note:\n"
                                   "    note.write(f\"{os.getpid()} {os.readlink('/proc/self/fd/1')}\\n\")\n"
                                   "def stop(*_):\n"
                                   "    with open('" + events().string() + "', 'a') as events:\n"
                                   "        events.write('engine stopping\\n')\n"
                                   "    os._exit(0)\n"
                                   "signal.signal(signal.SIGTERM, stop)\n"
                                   "class Ping(http.server.BaseHTTPRequestHandler):\n"
                                   "    def do_GET(self):\n"
                                   "        self.send_response(200)\n"
                                   "        self.send_header('Content-Length', '2')\n"
                                   "        self.end_headers()\n"
                                   "        self.wfile.write(b'OK')\n"
                                   "    def log_message(self, *args):\n"
                                   "        pass\n"
                                   "class Server(socketserver.UnixStreamServer):\n"
                                   "    def get_request(self):\n"
                                   "        return self.socket.accept()[0], ('engine', 0)\n"
                                   "if os.path.exists('/var/run/docker.sock'):\n"
                                   "    os.unlink('/var/run/docker.sock')\n"
                                   "Server('/var/run/docker.sock', Ping).serve_forever()\n");
    fs::create_directories(scratch_.path() / "home");
  }

  void TearDown() override { forgetRun(); }

  // A stand-in's end, set before it notes its start: told to stop (TERM),
  // it notes so among the events, waits for the test to let it end, and
  // notes its end. Until then it waits (waitsToStop) on a sleep, which it
  // ends too ($! is set once the sleep has started, before any trap runs).
  std::string stopsWhenLet(const std::string& who) const {
    return "trap 'echo \"" + who + " stopping\" >>\"" + events().string() + "\"; read _ <\"" + letEnd().string() +
           "\"; kill $! 2>/dev/null; echo \"" + who + " ended\" >>\"" + events().string() + "\"; exit 0' TERM\n";
  }
  std::string waitsToStop() const {
    return "sleep 600 &\necho $! >>\"" + sleepers().string() + "\"\nwait\n";
  }

  // Ends whatever a run left behind (it failed), and its notes.
  void forgetRun() {
    if (script_ > 0 && ::waitpid(script_, nullptr, WNOHANG) == 0) {
      ::kill(script_, SIGKILL);
      ::waitpid(script_, nullptr, 0);
    }
    script_ = -1;
    fs::remove(events());
    for (const fs::path& note : {engineNote(), agentNote(), appNote(), sleepers()}) {
      for (const std::string& line : lines(note)) {
        const std::vector<std::string> noted = words(line);
        if (noted.empty()) continue;
        const pid_t pid = std::stoi(noted[0]);
        if (alive(pid)) ::kill(pid, SIGKILL);
        if (noted.size() > 1 && noted[1].starts_with("/tmp/tessal-dockerd.")) fs::remove(noted[1]);
      }
      fs::remove(note);
    }
  }

  fs::path agentNote() const { return scratch_.path() / "agent"; }
  fs::path appNote() const { return scratch_.path() / "app"; }
  fs::path engineNote() const { return scratch_.path() / "engine"; }
  fs::path events() const { return scratch_.path() / "events"; }
  fs::path sleepers() const { return scratch_.path() / "sleepers"; }
  fs::path letEnd() const { return scratch_.path() / "let-end"; }
  fs::path callersFile() const { return scratch_.path() / "callers-file"; }

  // Starts scripts/run in its namespaces with the given environment; with
  // an engine already answering there when engineFirst. Its caller holds
  // the caller's file open beside 0, 1 and 2. The pid is the script's own
  // (unshare and bash exec it).
  pid_t start(const std::vector<std::string>& env, bool engineFirst) {
    std::string prepare =
        "mount -t tmpfs tmpfs /run && ip link set lo up && ip link add docker0 type bridge && "
        "ip addr add 172.17.0.1/16 dev docker0 && ip link set docker0 up || exit 90\n";
    if (engineFirst) {
      prepare += "dockerd >/dev/null 2>&1 &\n"
                 "for _ in $(seq 1 400); do\n"
                 "  curl -sf --unix-socket /var/run/docker.sock http://docker/_ping >/dev/null && break\n"
                 "  sleep 0.05\n"
                 "done\n";
    }
    std::vector<std::string> argv{"unshare", "-m", "-n", "env", "-i", "HOME=" + (scratch_.path() / "home").string(),
                                  "PATH=" + bin_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"bash", "-c",
                             prepare + "exec 9<\"$3\" 10<\"$3\" 251<\"$3\" && exec bash \"$1\" >\"$2\" 2>&1 </dev/null",
                             "bash", (tree_ / "scripts/run").string(), output_.string(), callersFile().string()});
    auto started = tessal::startProcess(argv, {});
    EXPECT_TRUE(started) << started.error().message();
    script_ = started ? *started : -1;
    return script_;
  }

  // The script's exit status, once it has ended (bounded).
  int ended(pid_t pid) {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (pid == script_) script_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the run did not end: " << tt::readText(output_);
    return -1;
  }

  // The agent's note, once the script has started it (bounded).
  std::vector<std::string> agentStarted() { return started(agentNote(), "agent"); }
  std::vector<std::string> started(const fs::path& note, const std::string& who) {
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
      if (fs::exists(note)) return words(lines(note).at(0));
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the " << who << " did not start: " << tt::readText(output_);
    return {};
  }

  // The engine the run started (its pid and its log).
  std::vector<std::string> engineStarted() {
    const std::vector<std::string> engines = lines(engineNote());
    EXPECT_EQ(engines.size(), 1u) << tt::readText(output_);
    return engines.empty() ? std::vector<std::string>{} : words(engines[0]);
  }

  // Whether the script holds the caller's descriptors and `children` hold
  // none of them.
  void expectOnlyTheScriptHoldsTheCallersDescriptors(pid_t script, const std::vector<pid_t>& children) {
    EXPECT_EQ(descriptorsOn(script, callersFile()), (std::set<std::string>{"10", "251", "9"}));
    for (pid_t child : children) {
      EXPECT_TRUE(descriptorsOn(child, callersFile()).empty()) << "pid " << child << " holds the caller's descriptors";
    }
  }

  // Waits until the script's end waits for `child`: HUP, INT and TERM
  // ignored, asleep, with `child` and the engine its only children, both
  // running. False (bounded) when the end went on without it: the engine
  // was stopped, or the script ended.
  bool endWaitsFor(pid_t script, pid_t child, pid_t engine) {
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
      if (tt::readText(events()).find("engine stopping") != std::string::npos || !alive(script)) return false;
      const std::string ignored = statusField(script, "SigIgn");
      const std::string pending = statusField(script, "ShdPnd");
      const std::set<std::string> children = [&] {
        std::set<std::string> out;
        const std::string path = "/proc/" + std::to_string(script) + "/task/" + std::to_string(script) + "/children";
        for (const std::string& word : words(tt::readText(path))) out.insert(word);
        return out;
      }();
      if (inSignalSet(ignored, SIGHUP) && inSignalSet(ignored, SIGINT) && inSignalSet(ignored, SIGTERM) &&
          !inSignalSet(pending, SIGTERM) && statusField(script, "State").starts_with("S") &&
          children == std::set<std::string>{std::to_string(child), std::to_string(engine)} && alive(child) &&
          alive(engine)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Lets a stand-in that was told to stop end (once it waits to be let).
  void letItEnd() {
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
      const int fd = ::open(letEnd().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        EXPECT_EQ(::write(fd, "\n", 1), 1);
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no stand-in waits to end";
  }

  tt::TempDir scratch_;
  pid_t script_ = -1;
  fs::path tree_ = scratch_.path() / "tree";
  fs::path bin_ = scratch_.path() / "bin";
  fs::path output_ = scratch_.path() / "output";
};

TEST_F(RunEndTest, TheAgentTheFilesMadeForItAndTheEngineTheRunStartedGoHoweverItEnds) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    bool terminated;  // SIGTERM to the script, else the agent ends by itself
    int status;
  } rows[] = {
      {"the agent alone, sent SIGTERM", {"TESSAL_DEMO=0", "STANDIN_AGENT=stays"}, true, 143},
      {"the agent alone, which ends by itself", {"TESSAL_DEMO=0"}, false, 3},
      {"the agent demo, sent SIGTERM", {"STANDIN_AGENT=stays"}, true, 143},
      {"the agent demo, whose agent ends by itself", {}, false, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forgetRun();
    const pid_t script = start(row.env, false);
    ASSERT_GT(script, 0);
    const std::vector<std::string> agent = agentStarted();
    ASSERT_GE(agent.size(), 2u);
    if (row.terminated) {
      expectOnlyTheScriptHoldsTheCallersDescriptors(script, {std::stoi(agent[0]), std::stoi(engineStarted().at(0))});
      ::kill(script, SIGTERM);
    }
    EXPECT_EQ(ended(script), row.status) << tt::readText(output_);

    const std::vector<std::string> engines = lines(engineNote());
    ASSERT_EQ(engines.size(), 1u) << tt::readText(output_);
    const std::vector<std::string> engine = words(engines[0]);
    EXPECT_FALSE(alive(std::stoi(engine.at(0)))) << "the engine the run started still runs";
    EXPECT_FALSE(fs::exists(engine.at(1))) << "its log stays: " << engine.at(1);
    EXPECT_FALSE(alive(std::stoi(agent[0]))) << "the agent still runs";
    EXPECT_EQ(agent[1], std::to_string(script));  // the script's own agent
    if (fs::exists("/etc/tessal/agent.yml")) continue;  // the run then makes none
    const auto config = std::find(agent.begin(), agent.end(), "--config");
    ASSERT_NE(config, agent.end()) << "no agent.yml made for the agent";
    ASSERT_NE(config + 1, agent.end());
    EXPECT_TRUE(config[1].starts_with("/tmp/tessal-agent.")) << config[1];
    EXPECT_FALSE(fs::exists(config[1])) << "the agent.yml made for it stays";
  }
}

// The end begins with a SIGTERM and waits for the agent, or for the app it
// told to quit (a cloud is configured, so no stand-in runs): nothing else
// goes before that, and a second SIGTERM meanwhile changes nothing. The
// engine then stops after the agent or the app has ended.
TEST_F(RunEndTest, TheEndWaitsForTheAgentOrTheAppAndRunsToItsCloseThroughASecondSignal) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
    const char* who;  // the stand-in the end waits for
    bool twice;       // a second SIGTERM while the end waits
  } rows[] = {
      {"the agent alone, sent SIGTERM twice", {"TESSAL_DEMO=0", "STANDIN_AGENT=slow"}, "agent", true},
      {"the app with a configured cloud, sent SIGTERM", {"DISPLAY=:90", "TESSAL_API_BASE_URL=http://127.0.0.1:9"}, "app",
       false},
      {"the app with a configured cloud, sent SIGTERM twice",
       {"DISPLAY=:90", "TESSAL_API_BASE_URL=http://127.0.0.1:9"}, "app", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forgetRun();
    const pid_t script = start(row.env, false);
    ASSERT_GT(script, 0);
    const std::string who = row.who;
    const std::vector<std::string> child = started(who == "agent" ? agentNote() : appNote(), who);
    ASSERT_GE(child.size(), 2u);
    EXPECT_EQ(child[1], std::to_string(script));
    const std::vector<std::string> engine = engineStarted();
    ASSERT_EQ(engine.size(), 2u);
    const pid_t childPid = std::stoi(child[0]);
    const pid_t enginePid = std::stoi(engine[0]);
    expectOnlyTheScriptHoldsTheCallersDescriptors(script, {childPid, enginePid});

    ::kill(script, SIGTERM);
    EXPECT_TRUE(endWaitsFor(script, childPid, enginePid)) << tt::readText(events()) << tt::readText(output_);
    if (row.twice) {
      ::kill(script, SIGTERM);
      EXPECT_TRUE(endWaitsFor(script, childPid, enginePid)) << tt::readText(events()) << tt::readText(output_);
    }
    letItEnd();
    EXPECT_EQ(ended(script), 143) << tt::readText(output_);
    EXPECT_EQ(tt::readText(events()), who + " stopping\n" + who + " ended\nengine stopping\n") << tt::readText(output_);
    EXPECT_FALSE(alive(enginePid)) << "the engine the run started still runs";
    EXPECT_FALSE(fs::exists(engine[1])) << "its log stays: " << engine[1];
  }
}

TEST_F(RunEndTest, AnEngineTheRunFoundRunningStays) {
  const pid_t script = start({"TESSAL_DEMO=0", "STANDIN_AGENT=stays"}, true);
  ASSERT_GT(script, 0);
  ASSERT_FALSE(agentStarted().empty());
  ::kill(script, SIGTERM);
  EXPECT_EQ(ended(script), 143) << tt::readText(output_);
  const std::vector<std::string> engines = lines(engineNote());
  ASSERT_EQ(engines.size(), 1u) << "the run started an engine of its own: " << tt::readText(output_);
  EXPECT_TRUE(alive(std::stoi(words(engines[0]).at(0))));
}

}  // namespace
