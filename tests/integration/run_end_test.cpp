// scripts/run's end on its agent paths (the agent alone, TESSAL_DEMO=0, and
// the agent demo without a display): however the run ends (SIGTERM to the
// script alone, or the agent ending by itself), the agent, the files made
// for it and the engine the run started are gone, and an engine it found
// running stays. The script runs as it is, from a tree whose set-up, build,
// image makers and agent are stand-ins, with a stand-in dockerd (Python,
// answering Docker's ping on /var/run/docker.sock) on PATH. It runs as root
// in mount and network namespaces of the test's own: a private /run hides
// the machine's engine, and a docker0 bridge holds the bridge's address.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

class RunEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the run's namespaces need root";
    const fs::path source = tessal::testing::sourceDir();
    for (const char* script : {"run", "dockerd.sh", "tessal-handler.sh", "root-browser.sh", "caddy.sh"}) {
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
    // it then ends by itself or runs until it is stopped.
    writeProgram(tree_ / "build/agent/cmd/tessal-agent/tessal-agent",
                 "#!/bin/sh\necho \"$$ $PPID $*\" >'" + (scratch_.path() / "agent.new").string() + "'\nmv '" +
                     (scratch_.path() / "agent.new").string() + "' '" + agentNote().string() +
                     "'\n[ \"$STANDIN_AGENT\" = stays ] || exit 3\nexec sleep 600\n");
    // An image inspection finds nothing: the run makes its images (stand-ins).
    writeProgram(bin_ / "docker", "#!/bin/sh\nexit 1\n");
    // The engine notes its pid and its log (standard output), then answers.
    writeProgram(bin_ / "dockerd", "#!/usr/bin/python3\n"
                                   "import http.server, os, socketserver\n"
                                   "with open('" + engineNote().string() + "', 'a') as note:\n"
                                   "    note.write(f\"{os.getpid()} {os.readlink('/proc/self/fd/1')}\\n\")\n"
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

  // Ends whatever a run left behind (it failed), and its notes.
  void forgetRun() {
    for (const fs::path& note : {engineNote(), agentNote()}) {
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
  fs::path engineNote() const { return scratch_.path() / "engine"; }

  // Starts scripts/run in its namespaces with the given environment; with
  // an engine already answering there when engineFirst. The pid is the
  // script's own (unshare and sh exec it).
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
    argv.insert(argv.end(), {"sh", "-c", prepare + "exec bash \"$1\" >\"$2\" 2>&1 </dev/null", "sh",
                             (tree_ / "scripts/run").string(), output_.string()});
    auto started = tessal::startProcess(argv, {});
    EXPECT_TRUE(started) << started.error().message();
    return started ? *started : -1;
  }

  // The script's exit status, once it has ended (bounded).
  int ended(pid_t pid) {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the run did not end: " << tt::readText(output_);
    return -1;
  }

  // The agent's note, once the script has started it (bounded).
  std::vector<std::string> agentStarted() {
    for (auto deadline = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < deadline;) {
      if (fs::exists(agentNote())) return words(lines(agentNote()).at(0));
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the agent did not start: " << tt::readText(output_);
    return {};
  }

  tt::TempDir scratch_;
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
    if (row.terminated) ::kill(script, SIGTERM);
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
