// One synchronous reconcile pass over 200 unchanged container instances
// (3 in the test suite's run), against a scripted engine on a unix socket and
// against the real dockerd.
//
// "CPU" is the calling thread's time, which is the agent's own share (store,
// spec handling, HTTP client, JSON); "Time" adds the wait for the engine.
// The counter "requests" is the number of Engine API requests per pass.
//
// The real-engine case creates 200 running containers first and removes them
// (through the reconciler) at the end. Like the agent, every pass removes
// managed containers that have no row in its store: those with its own store
// mark, so the engine's other containers stay.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/reconciler/reconciler.h"
#include "agent/internal/runtime/container/driver.h"
#include "agent/internal/store/store.h"
#include "bench/run_once.h"
#include "common/clock.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace http = boost::beast::http;
using local = net::local::stream_protocol;

// This count sizes both benchmarks: each store is filled with this many instances, and in the
// scripted case the engine ends up holding one container per instance.
const int kInstances = tessal::bench::sized(200, 3);

// '+' becomes a space and each "%XY" becomes the byte with hex value XY, so "a%2Fb+c" gives "a/b
// c". A '%' without two characters after it is copied as is.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the decoded value of the first "key=value" pair in the query, or an empty string when
// there is no '?' or no such pair. For example, key "filters" in
// "/containers/json?all=1&filters=%7B%7D" gives "{}".
std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The length and '=' checks stop a key from matching a longer one that begins with it, such as
    // "name" against "names=x".
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return percentDecode(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// An Engine API stand-in with behaviour: containers are created, started,
// listed, found by name and deleted; every image is present. One request
// per connection, as the agent's client sends them.
class ScriptedEngine {
 public:
  // path_ is declared before acceptor_, so it is set when the acceptor binds. Clients that connect
  // before serve runs wait in the listen backlog.
  explicit ScriptedEngine(std::string path) : path_(std::move(path)), acceptor_(io_, local::endpoint(path_)) {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // Stopping alone cannot end a thread blocked in accept, so a throwaway connection wakes it.
  // serve then sees the stop and its loop ends.
  ~ScriptedEngine() {
    thread_.request_stop();
    // Wake the blocking accept.
    local::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(local::endpoint(path_), ec);
    thread_.join();
    ::unlink(path_.c_str());
  }
  int64_t requests() const { return requests_.load(); }

 private:
  // Handles one request per accepted socket, and the socket closes when it leaves scope. A failed
  // accept or read skips the connection, and only fully parsed requests, pings included, are
  // counted.
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      local::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec || stop.stop_requested()) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) continue;
      ++requests_;
      http::response<http::string_body> res = answer(req);
      // With keep-alive off the client sees a closed connection after each answer, and
      // prepare_payload sets the body length.
      res.version(11);
      res.keep_alive(false);
      res.prepare_payload();
      http::write(sock, res, ec);
    }
  }

  // The query is cut off before routing. Pings are answered before the version prefix is stripped
  // and without taking the lock.
  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    auto reply = [](int status, std::string body) {
      http::response<http::string_body> r;
      r.result(status);
      r.set(http::field::content_type, "application/json");
      r.body() = std::move(body);
      return r;
    };
    if (path == "/_ping") {
      auto r = reply(200, "OK");
      r.set("API-Version", "1.43");
      return r;
    }
    // "/v1.43" is six characters, so "/v1.43/containers/json" becomes "/containers/json".
    if (path.starts_with("/v1.43")) path = path.substr(6);
    std::lock_guard lock(mu_);
    if (req.method() == http::verb::get && path == "/containers/json") {
      // Parsing does not throw. A missing or invalid filter gives a discarded value that has no
      // "name", so every container is listed.
      auto filters = nlohmann::json::parse(queryValue(target, "filters"), nullptr, false);
      nlohmann::json list = nlohmann::json::array();
      if (filters.contains("name")) {
        std::string pattern = filters["name"][0];  // ^/<quoted name>$
        std::string name;
        // Drops the leading "^/" and the trailing "$", then the escapes: "^/bench\-0$" becomes
        // "bench-0".
        for (char c : pattern.substr(2, pattern.size() - 3)) {
          if (c != '\\') name += c;
        }
        if (auto it = containers_.find(name); it != containers_.end()) list.push_back(it->second);
      } else {
        for (const auto& [name, c] : containers_) list.push_back(c);
      }
      return reply(200, list.dump());
    }
    // Every image inspect succeeds with an empty user, so any image counts as present.
    if (req.method() == http::verb::get && path.starts_with("/images/")) return reply(200, R"({"Config":{"User":""}})");
    if (req.method() == http::verb::post && path == "/containers/create") {
      auto body = nlohmann::json::parse(req.body(), nullptr, false);
      std::string name = queryValue(target, "name");
      // Creating a name that already exists overwrites its entry. The labels from the request body
      // are kept so that later listings return them.
      containers_[name] = {{"Id", "id-" + name},
                           {"Names", {"/" + name}},
                           {"State", "created"},
                           {"ImageID", "sha256:img"},
                           {"Labels", body.value("Labels", nlohmann::json::object())}};
      return reply(201, R"({"Id":"id-)" + name + R"("})");
    }
    if (req.method() == http::verb::post && path.starts_with("/containers/") && path.ends_with("/start")) {
      // Takes the name between "/containers/" (12 characters) and "/start" (6):
      // "/containers/bench-0/start" gives "bench-0". An unknown name still gets 204.
      std::string name = path.substr(12, path.size() - 12 - 6);
      if (auto it = containers_.find(name); it != containers_.end()) it->second["State"] = "running";
      return reply(204, "");
    }
    if (req.method() == http::verb::delete_ && path.starts_with("/containers/")) {
      // Deletes by Id ("id-" plus the name). The query was already cut off, and no match still
      // answers 204.
      std::string id = path.substr(12);
      std::erase_if(containers_, [&](const auto& e) { return e.second["Id"] == id; });
      return reply(204, "");
    }
    return reply(404, R"({"message":"not scripted"})");
  }

  std::string path_;
  net::io_context io_;
  local::acceptor acceptor_;
  std::mutex mu_;
  std::map<std::string, nlohmann::json> containers_;
  // Atomic because the serve thread increments it while the benchmark thread reads it.
  std::atomic<int64_t> requests_{0};
  std::jthread thread_;
};

// Passes bytes between a client and the real engine, counting connections
// (the agent's client opens one per request).
class CountingRelay {
 public:
  // Each accepted client gets a fresh upstream connection and its own detached copying thread.
  // connections_ counts every accepted client except the one that wakes the loop at shutdown.
  CountingRelay(std::string path, std::string upstream) : path_(std::move(path)), upstream_(std::move(upstream)) {
    listener_ = socketAt(path_, true);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int client = ::accept(listener_, nullptr, nullptr);
        // The destructor's wake-up connection arrives after the stop request, so it is closed
        // without being counted or relayed.
        if (client < 0 || stop.stop_requested()) {
          if (client >= 0) ::close(client);
          continue;
        }
        ++connections_;
        int server = socketAt(upstream_, false);
        std::thread([client, server] { pump(client, server); }).detach();
      }
    });
  }
  // Wakes the blocked accept with a connection of its own, joins the loop, then closes and unlinks
  // the listening socket.
  ~CountingRelay() {
    thread_.request_stop();
    ::close(socketAt(path_, false));
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  int64_t connections() const { return connections_.load(); }

 private:
  // Opens a unix stream socket at path and binds and listens on it when listen is true, or
  // connects to it when listen is false.
  static int socketAt(const std::string& path, bool listen) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (listen) {
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::listen(fd, 64);
    } else {
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    return fd;
  }
  // Copies both ways until either side closes.
  static void pump(int a, int b) {
    // Copies engine-to-client on a second thread and then half-closes the client's write side. The
    // client sees the end of the answer while the other direction can still finish.
    std::thread back([a, b] {
      char buf[16384];
      ssize_t n;
      while ((n = ::read(b, buf, sizeof buf)) > 0) {
        if (::write(a, buf, n) != n) break;
      }
      ::shutdown(a, SHUT_WR);
    });
    char buf[16384];
    ssize_t n;
    while ((n = ::read(a, buf, sizeof buf)) > 0) {
      if (::write(b, buf, n) != n) break;
    }
    ::shutdown(b, SHUT_WR);
    // Joining before the closes keeps either fd open while the other direction still uses it.
    back.join();
    ::close(a);
    ::close(b);
  }

  std::string path_;
  std::string upstream_;
  int listener_ = -1;
  std::atomic<int64_t> connections_{0};
  std::jthread thread_;
};

struct TempDir {
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "reconcile-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code form keeps removal failures from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A store with kInstances installed container instances of `image`.
struct BenchStore {
  // IDs are "<prefix>-<i>" (for example "bench-0"), and each config carries its own N, so no two
  // instances share a config. Any store failure throws.
  BenchStore(const fs::path& dir, const std::string& prefix, const std::string& image) {
    auto s = store::Store::Open((dir / "agent.db").string(), credentials, clock);
    if (!s) throw std::runtime_error(s.error().message());
    db = std::move(*s);
    for (int i = 0; i < kInstances; ++i) {
      store::Instance inst;
      inst.ID = prefix + "-" + std::to_string(i);
      inst.TemplateID = "tmpl-bench";
      inst.Runtime = "container";
      inst.Version = "1";
      inst.DesiredState = "installed";
      inst.ConfigJSON = R"({"image":")" + image + R"(","cmd":["sleep","3600"],"env":{"N":")" + std::to_string(i) +
                        R"("},"services":[{"name":"web","targetPort":8080}]})";
      if (auto st = db->UpsertInstance(inst); !st) throw std::runtime_error(st.error().message());
    }
  }
  // Marks every instance as desired "removed". BM_PassRealEngine runs one more pass after this to
  // take the containers away.
  void removeAll() {
    auto all = db->ListInstances();
    for (auto inst : *all) {
      inst.DesiredState = "removed";
      (void)db->UpsertInstance(inst);
    }
  }

  // Declared before db, so both exist when Open uses them and outlive the store, which is
  // destroyed first.
  credstore::FakeCredentialStore credentials;
  SystemClock clock;
  std::unique_ptr<store::Store> db;
};

// One pass, failing the benchmark on error.
bool pass(benchmark::State& state, reconciler::Reconciler& rec) {
  if (auto st = rec.RunOnce({}); !st) {
    state.SkipWithError(st.error().message().c_str());
    return false;
  }
  return true;
}

void BM_PassScriptedEngine(benchmark::State& state) {
  // dir is declared first, so the engine unlinks its socket and the store closes before the
  // directory is removed.
  TempDir dir;
  ScriptedEngine engine((dir.path / "engine.sock").string());
  BenchStore bs(dir.path, "bench", "busybox:1");
  auto log = logging::New("error");
  container::Driver docker((dir.path / "engine.sock").string(), (dir.path / "data").string(), log);
  auto rec = reconciler::Reconciler::New(*bs.db, docker, log, std::chrono::seconds(30), bs.clock);
  rec->SetSocketPath((dir.path / "agent-v2.sock").string());
  // The creating pass runs outside the timed loop, so every timed pass sees only unchanged
  // instances.
  if (!pass(state, *rec)) return;  // creates the containers

  const int64_t before = engine.requests();
  for (auto _ : state) {
    if (!pass(state, *rec)) return;
  }
  // Counts only the timed passes: 20 passes making 4,020 requests would report 201.
  state.counters["requests"] = static_cast<double>(engine.requests() - before) / state.iterations();
}
BENCHMARK(BM_PassScriptedEngine)->Unit(benchmark::kMillisecond)->Iterations(tessal::bench::iterations(20));

int shell(const std::string& command) { return std::system(command.c_str()); }

void BM_PassRealEngine(benchmark::State& state) {
  const std::string socket = "/var/run/docker.sock";
  const std::string image = "tessal-test/reconcile-bench:1";
  // Without a reachable engine the case is skipped rather than failed.
  if (shell("docker -H unix://" + socket + " version >/dev/null 2>&1") != 0) {
    state.SkipWithError("no Docker engine");
    return;
  }
  TempDir dir;
  // Builds a one-binary image from the host's busybox, with "sleep" linked to it, because each
  // instance's command is "sleep 3600".
  fs::create_directories(dir.path / "rootfs" / "bin");
  fs::copy_file("/bin/busybox", dir.path / "rootfs" / "bin" / "busybox");
  fs::create_symlink("busybox", dir.path / "rootfs" / "bin" / "sleep");
  if (shell("tar -C '" + (dir.path / "rootfs").string() + "' -c . | docker -H unix://" + socket + " import - " +
            image + " >/dev/null") != 0) {
    state.SkipWithError("docker import failed");
    return;
  }

  // The process id keeps the instance names and the store mark apart from those of other runs.
  const std::string prefix = "bench-" + std::to_string(::getpid());
  BenchStore bs(dir.path, prefix, image);
  auto log = logging::New("error");
  // A store mark of its own: the passes touch no other container.
  container::Driver docker(socket, (dir.path / "data").string(), log, {}, prefix);
  auto rec = reconciler::Reconciler::New(*bs.db, docker, log, std::chrono::seconds(30), bs.clock);
  rec->SetSocketPath((dir.path / "agent-v2.sock").string());
  if (pass(state, *rec)) {  // creates the containers
    // Requests of one unchanged pass, counted once through a relay so the
    // timed passes talk to the engine directly.
    {
      // The relay and its driver live only in this block, so the timed passes below skip the
      // relay.
      CountingRelay relay((dir.path / "relay.sock").string(), socket);
      container::Driver counted((dir.path / "relay.sock").string(), (dir.path / "data").string(), log, {}, prefix);
      auto countedRec = reconciler::Reconciler::New(*bs.db, counted, log, std::chrono::seconds(30), bs.clock);
      countedRec->SetSocketPath((dir.path / "agent-v2.sock").string());
      if (auto st = countedRec->RunOnce({}); st) {
        // Less the version ping the new driver sends first.
        state.counters["requests"] = static_cast<double>(relay.connections() - 1);
      }
    }
    for (auto _ : state) {
      if (!pass(state, *rec)) break;
    }
  }
  // Runs whether or not the passes succeeded, so the containers created by the first pass are
  // removed by the pass that follows.
  bs.removeAll();
  (void)rec->RunOnce({});
  // Removes the imported image last, after its containers are gone.
  shell("docker -H unix://" + socket + " rmi -f " + image + " >/dev/null 2>&1");
}
BENCHMARK(BM_PassRealEngine)->Unit(benchmark::kMillisecond)->Iterations(tessal::bench::iterations(10));

}  // namespace
}  // namespace tessal

BENCHMARK_MAIN();
