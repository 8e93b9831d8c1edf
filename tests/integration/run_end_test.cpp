// scripts/run's end on its agent paths (the agent alone, TESSAL_DEMO=0, and
// the agent demo without a display) and on the app's paths (a configured
// cloud, or the local stand-in cloud): however the run ends (SIGTERM to the
// script alone, twice, ^C typed into its terminal, the terminal's hang-up,
// or the agent ending by itself), the agent, the app, the files made for
// them and the engine the run started are gone, and an engine it found
// running stays. The end runs to its close through a second signal, stops
// the engine only after the app has ended, and ends an app that does not
// quit after a bound. scripts/test's end, likewise, ends CTest and its
// tests before the engine. The engine, the agent and the app hold none of
// the descriptors the script's caller passed in. The scripts run as they
// are, from a tree whose set-up, build, image makers, agent, app, CTest and
// Node (the stand-in cloud's) are stand-ins, with a stand-in dockerd
// (Python, answering Docker's ping on /var/run/docker.sock; like dockerd it
// stops on SIGINT and SIGTERM and stays on SIGHUP) on PATH. Each runs in a
// session of its own, as a terminal's shell starts a job, as root in mount
// and network namespaces of the test's own: a private /run hides the
// machine's engine, and a docker0 bridge holds the bridge's address.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/source_dir.h"
#include "tests/support/eventually.h"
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

// The children of `pid` (its main thread's).
std::set<std::string> childrenOf(pid_t pid) {
  const std::vector<std::string> found =
      words(tt::readText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  return {found.begin(), found.end()};
}

// Starts argv in a session of its own, as a terminal's shell starts a job:
// with `terminal` (a pty's far end) as its controlling terminal and
// standard input when one is given, else /dev/null. Its pid is its process
// group's.
pid_t startInSession(const std::vector<std::string>& argv, const std::string& terminal) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  // The first terminal a session's leader opens becomes its controlling one.
  const int in = ::open(terminal.empty() ? "/dev/null" : terminal.c_str(), O_RDWR);
  const int out = ::open("/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
  ::close_range(3, ~0U, 0);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(signal, SIG_DFL);
  ::execvp(args[0], args.data());
  ::_exit(127);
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
    for (const char* script :
         {"run", "test", "dockerd.sh", "std-fds.sh", "child-end.sh", "tessal-handler.sh", "root-browser.sh", "caddy.sh"}) {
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
                 "#!/bin/sh\n[ \"$STANDIN_AGENT\" != slow ] || " + stopsWhenLet("agent") +
                     notes(agentNote(), "$$ $PPID $*") + "[ \"$STANDIN_AGENT\" = stays ] && exec sleep 600\n"
                     "[ \"$STANDIN_AGENT\" = slow ] || exit 3\n" + waitsToStop());
    // The app, likewise: it quits when told (SIGTERM, or its own ^C), once
    // the test lets it, or (STANDIN_APP=stays) never. Like the app, it dies
    // of a hang-up.
    writeProgram(tree_ / "build/Tessal.app/Contents/MacOS/Tessal",
                 "#!/bin/sh\n" + stopsWhenLet("app") + "[ \"$STANDIN_APP\" != stays ] || trap '' TERM INT\n" +
                     notes(appNote(), "$$ $PPID") + waitsToStop());
    // The stand-in cloud's Node, which notes its pid, its parent and its
    // arguments, says it listens and then runs until a signal ends it (Node
    // sets every signal back to its default).
    writeProgram(bin_ / "node", "#!/usr/bin/python3\n"
                                "import os, signal, sys\n"
                                "for s in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):\n"
                                "    signal.signal(s, signal.SIG_DFL)\n"
                                "with open('" + (scratch_.path() / "stand-in.new").string() + "', 'w') as note:\n"
                                "    note.write(' '.join([str(os.getpid()), str(os.getppid())] + sys.argv[1:]) + '\\n')\n"
                                "os.rename('" + (scratch_.path() / "stand-in.new").string() + "', '" +
                                    standInNote().string() + "')\n"
                                "sys.stderr.write('fake-cloud listening port=9\\nstand-in edge off\\n"
                                "stand-in tunnel off\\n')\n"
                                "sys.stderr.flush()\n"
                                "while True:\n"
                                "    signal.pause()\n");
    fs::create_directories(tree_ / "tests/cloud/node_modules");
    // CTest notes its pid and its arguments and ends with the status the
    // test gives it, or runs a test until a signal ends it (as CTest does,
    // leaving its tests running). The test stops when told, once the test
    // lets it.
    writeProgram(bin_ / "ctest", "#!/bin/sh\n" + notes(ctestNote(), "$$ $PPID $*") +
                                     "[ -z \"$STANDIN_CTEST_STATUS\" ] || exit \"$STANDIN_CTEST_STATUS\"\n'" +
                                     (bin_ / "a-test").string() + "' &\nwait\n");
    writeProgram(bin_ / "a-test", "#!/bin/sh\n" + stopsWhenLet("test") + notes(testNote(), "$$ $PPID") + waitsToStop());
    writeProgram(bin_ / "npm", "#!/bin/sh\nexit 0\n");
    tt::writeText(tree_ / "tests/cloud/package-lock.json", "{}\n");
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
                                   "signal.signal(signal.SIGINT, stop)\n"
                                   "signal.signal(signal.SIGHUP, lambda *_: None)\n"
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

  // A stand-in's end, set before it notes its start: told to stop (TERM or
  // INT, once or more), it notes so among the events, waits for the test to
  // let it end (a further signal cuts into the fifo's open, which it then
  // opens again), and notes its end. Until then it waits (waitsToStop) on a
  // sleep, which it ends too ($! is set once the sleep has started, before
  // any trap runs).
  std::string stopsWhenLet(const std::string& who) const {
    return "stop() {\n  [ -z \"$stopping\" ] || return 0\n  stopping=1\n  echo \"" + who + " stopping\" >>\"" +
           events().string() + "\"\n  until read _ <\"" + letEnd().string() + "\"; do :; done 2>/dev/null\n  kill $! 2>/dev/null\n  echo \"" + who +
           " ended\" >>\"" + events().string() + "\"\n  exit 0\n}\ntrap stop TERM INT\n";
  }
  std::string waitsToStop() const {
    return "sleep 600 &\necho $! >>\"" + sleepers().string() + "\"\nwait\n";
  }
  // A shell line that writes `line` to `note` at once (whole, for a reader
  // that waits for the note).
  std::string notes(const fs::path& note, const std::string& line) const {
    const std::string fresh = note.string() + ".new";
    return "echo \"" + line + "\" >'" + fresh + "'\nmv '" + fresh + "' '" + note.string() + "'\n";
  }

  // Ends whatever a run left behind (it failed), and its notes.
  void forgetRun() {
    if (script_ > 0 && ::waitpid(script_, nullptr, WNOHANG) == 0) {
      ::kill(script_, SIGKILL);
      ::waitpid(script_, nullptr, 0);
    }
    script_ = -1;
    fs::remove(events());
    for (const fs::path& note : {engineNote(), agentNote(), appNote(), standInNote(), ctestNote(), testNote(), sleepers()}) {
      for (const std::string& line : lines(note)) {
        const std::vector<std::string> noted = words(line);
        if (noted.empty()) continue;
        const pid_t pid = std::stoi(noted[0]);
        if (alive(pid)) ::kill(pid, SIGKILL);
        if (noted.size() > 1 && noted[1].starts_with("/tmp/tessal-dockerd.")) fs::remove(noted[1]);
        const auto control = std::find(noted.begin(), noted.end(), "--control");
        if (control != noted.end() && control + 1 != noted.end() && control[1].starts_with("/tmp/tessal-stand-in.")) {
          fs::remove_all(fs::path(control[1]).parent_path());
        }
      }
      fs::remove(note);
    }
  }

  fs::path agentNote() const { return scratch_.path() / "agent"; }
  fs::path appNote() const { return scratch_.path() / "app"; }
  fs::path standInNote() const { return scratch_.path() / "stand-in"; }
  fs::path ctestNote() const { return scratch_.path() / "ctest"; }
  fs::path testNote() const { return scratch_.path() / "test"; }
  fs::path engineNote() const { return scratch_.path() / "engine"; }
  fs::path events() const { return scratch_.path() / "events"; }
  fs::path sleepers() const { return scratch_.path() / "sleepers"; }
  fs::path letEnd() const { return scratch_.path() / "let-end"; }
  fs::path callersFile() const { return scratch_.path() / "callers-file"; }

  // Starts scripts/<script> in its namespaces with the given environment,
  // in a session of its own with `terminal` as its controlling terminal
  // and standard input (or none); with an engine already answering there
  // when engineFirst. Its caller holds the caller's file open beside 0, 1
  // and 2. The pid is the script's own (unshare and bash exec it).
  pid_t start(const std::vector<std::string>& env, bool engineFirst, const std::string& script = "run",
              const std::string& terminal = "") {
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
                             prepare + "exec 9<\"$3\" 10<\"$3\" 251<\"$3\" && exec bash \"$1\" >\"$2\" 2>&1" +
                                 (terminal.empty() ? " </dev/null" : ""),
                             "bash", (tree_ / "scripts" / script).string(), output_.string(), callersFile().string()});
    script_ = startInSession(argv, terminal);
    EXPECT_GT(script_, 0) << "fork: " << std::strerror(errno);
    return script_;
  }

  // The script's exit status, once it has ended (bounded).
  int ended(pid_t pid, std::chrono::seconds bound = 90s) {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < deadline;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (pid == script_) script_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the run did not end within " << bound.count() << " s: " << tt::readText(output_);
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
  // ignored, with `child` and the engine among its children, both running,
  // and no other child than the sleeps of its polls. False (bounded) when
  // the end went on without it: the engine was stopped, or the script ended.
  bool endWaitsFor(pid_t script, pid_t child, pid_t engine) {
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
      if (tt::readText(events()).find("engine stopping") != std::string::npos || !alive(script)) return false;
      const std::string ignored = statusField(script, "SigIgn");
      const std::string pending = statusField(script, "ShdPnd");
      std::set<std::string> others = childrenOf(script);
      const bool both = others.erase(std::to_string(child)) == 1 && others.erase(std::to_string(engine)) == 1;
      std::erase_if(others, [](const std::string& pid) { return tt::readText("/proc/" + pid + "/comm") == "sleep\n"; });
      if (inSignalSet(ignored, SIGHUP) && inSignalSet(ignored, SIGINT) && inSignalSet(ignored, SIGTERM) &&
          !inSignalSet(pending, SIGTERM) && both && others.empty() && alive(child) && alive(engine)) {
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

  // Waits until the events hold `event` (bounded).
  bool noted(const std::string& event) {
    return tt::eventually([&] { return tt::readText(events()).find(event + "\n") != std::string::npos; }, 90s, 20ms);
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

// ^C typed into the run's terminal reaches the run's whole foreground
// process group (the app quits on it, and the run's trap tells it to quit
// too): the engine goes on until the app has ended, and the end then stops
// it.
TEST_F(RunEndTest, CtrlCInTheRunsTerminalStopsTheEngineOnlyAfterTheApp) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0) << std::strerror(errno);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const pid_t script = start({"DISPLAY=:90", "TESSAL_API_BASE_URL=http://127.0.0.1:9"}, false, "run", ::ptsname(terminal));
  ASSERT_GT(script, 0);
  const std::vector<std::string> app = started(appNote(), "app");
  ASSERT_GE(app.size(), 2u);
  const std::vector<std::string> engine = engineStarted();
  ASSERT_EQ(engine.size(), 2u);
  ASSERT_EQ(::tcgetpgrp(terminal), script);  // the run is the terminal's foreground job
  EXPECT_EQ(::getsid(std::stoi(engine[0])), std::stoi(engine[0])) << "the engine is in the run's session";
  ASSERT_EQ(::write(terminal, "\x03", 1), 1);

  EXPECT_TRUE(endWaitsFor(script, std::stoi(app[0]), std::stoi(engine[0])))
      << tt::readText(events()) << tt::readText(output_);
  letItEnd();
  EXPECT_EQ(ended(script, 30s), 130) << tt::readText(output_);
  ::close(terminal);
  EXPECT_EQ(tt::readText(events()), "app stopping\napp ended\nengine stopping\n") << tt::readText(output_);
  EXPECT_FALSE(alive(std::stoi(engine[0]))) << "the engine the run started still runs";
  EXPECT_FALSE(fs::exists(engine[1])) << "its log stays: " << engine[1];
}

// The terminal closed: its shell sends SIGHUP to the run's process group,
// which ends the app and the stand-in cloud at once (as they end there)
// while the engine, as dockerd does, stays. The end then stops the engine
// and removes the stand-in's folder and the engine's log. (A run whose end
// waits with `wait PID` for a child whose end bash missed, as a trap cut
// into the wait, waits for ever: a race, so the hang-up comes a few times.)
TEST_F(RunEndTest, TheTerminalsHangUpLeavesNothing) {
  for (int attempt = 1; attempt <= 5 && !HasFailure(); ++attempt) {
    SCOPED_TRACE("hang-up " + std::to_string(attempt));
    forgetRun();
    const pid_t script = start({"DISPLAY=:90"}, false);
    ASSERT_GT(script, 0);
    const std::vector<std::string> standIn = started(standInNote(), "stand-in cloud");
    const std::vector<std::string> app = started(appNote(), "app");
    ASSERT_GE(app.size(), 2u);
    const auto control = std::find(standIn.begin(), standIn.end(), "--control");
    ASSERT_NE(control, standIn.end());
    ASSERT_NE(control + 1, standIn.end());
    const fs::path standInDir = fs::path(control[1]).parent_path();
    EXPECT_TRUE(standInDir.string().starts_with("/tmp/tessal-stand-in.")) << standInDir;
    const std::vector<std::string> engine = engineStarted();
    ASSERT_EQ(engine.size(), 2u);

    ASSERT_EQ(::kill(-script, SIGHUP), 0);
    EXPECT_EQ(ended(script, 30s), 129) << tt::readText(output_);
    EXPECT_EQ(tt::readText(events()), "engine stopping\n") << tt::readText(output_);
    for (const auto& [who, pid] : {std::pair{"the engine", engine[0]}, {"the app", app[0]}, {"the stand-in", standIn[0]}}) {
      EXPECT_FALSE(alive(std::stoi(pid))) << who << " still runs";
    }
    EXPECT_FALSE(fs::exists(engine[1])) << "the engine's log stays: " << engine[1];
    EXPECT_FALSE(fs::exists(standInDir)) << "the stand-in's folder stays";
  }
}

// An app that never quits: the end says it waits for it, ends it with
// SIGKILL after the bound (TESSAL_QUIT_WAIT, here 1 s) and says so, then
// stops the engine.
TEST_F(RunEndTest, AnAppThatDoesNotQuitIsEndedAfterTheBound) {
  const pid_t script =
      start({"DISPLAY=:90", "TESSAL_API_BASE_URL=http://127.0.0.1:9", "STANDIN_APP=stays", "TESSAL_QUIT_WAIT=1"}, false);
  ASSERT_GT(script, 0);
  const std::vector<std::string> app = started(appNote(), "app");
  ASSERT_GE(app.size(), 2u);
  const std::vector<std::string> engine = engineStarted();
  ASSERT_EQ(engine.size(), 2u);

  ::kill(script, SIGTERM);
  EXPECT_EQ(ended(script, 30s), 143) << tt::readText(output_);
  const std::string said = tt::readText(output_);
  const std::string waiting = "run: waiting for the app to quit (pid " + app[0] + ")\n";
  const std::string killed = "run: the app did not quit within 1 s: ending it with SIGKILL\n";
  ASSERT_NE(said.find(waiting), std::string::npos) << said;
  EXPECT_NE(said.find(killed, said.find(waiting)), std::string::npos) << said;
  EXPECT_FALSE(alive(std::stoi(app[0]))) << "the app still runs";
  EXPECT_EQ(tt::readText(events()), "engine stopping\n") << said;
  EXPECT_FALSE(alive(std::stoi(engine[0]))) << "the engine the run started still runs";
  EXPECT_FALSE(fs::exists(engine[1])) << "its log stays: " << engine[1];
}

// scripts/test: CTest's status is the run's; a SIGTERM ends CTest and the
// test it runs (which CTest, ended, leaves running), and the engine only
// after them.
TEST_F(RunEndTest, ScriptsTestEndsCTestAndItsTestsBeforeTheEngine) {
  {
    SCOPED_TRACE("CTest ends by itself");
    const pid_t script = start({"STANDIN_CTEST_STATUS=8"}, false, "test");
    ASSERT_GT(script, 0);
    EXPECT_EQ(ended(script), 8) << tt::readText(output_);
    EXPECT_EQ(tt::readText(events()), "engine stopping\n") << tt::readText(output_);
    EXPECT_FALSE(started(ctestNote(), "CTest").empty());
  }
  forgetRun();
  SCOPED_TRACE("SIGTERM to scripts/test");
  const pid_t script = start({}, false, "test");
  ASSERT_GT(script, 0);
  const std::vector<std::string> test = started(testNote(), "test");
  const std::vector<std::string> ctest = started(ctestNote(), "CTest");
  ASSERT_GE(test.size(), 2u);
  ASSERT_GE(ctest.size(), 2u);
  EXPECT_EQ(ctest[1], std::to_string(script));
  EXPECT_EQ(test[1], ctest[0]);
  const std::vector<std::string> engine = engineStarted();
  ASSERT_EQ(engine.size(), 2u);

  ::kill(script, SIGTERM);
  ASSERT_TRUE(noted("test stopping")) << tt::readText(events()) << tt::readText(output_);
  EXPECT_EQ(tt::readText(events()), "test stopping\n") << "the engine stopped before the test ended";
  EXPECT_TRUE(alive(std::stoi(engine[0])));
  letItEnd();
  EXPECT_EQ(ended(script, 30s), 143) << tt::readText(output_);
  EXPECT_EQ(tt::readText(events()), "test stopping\ntest ended\nengine stopping\n") << tt::readText(output_);
  EXPECT_FALSE(alive(std::stoi(test[0]))) << "the test still runs";
  EXPECT_FALSE(alive(std::stoi(ctest[0]))) << "CTest still runs";
  EXPECT_FALSE(alive(std::stoi(engine[0]))) << "the engine the run started still runs";
  EXPECT_FALSE(fs::exists(engine[1])) << "its log stays: " << engine[1];
}

}  // namespace
