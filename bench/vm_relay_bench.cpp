// The Docker relay of TessalVM against the engine's socket directly: the
// added latency of one request on a fresh connection (GET /_ping, as the
// agent and the docker tool make them), the throughput of a large answer
// (a 64 MiB image export, GET /images/<name>/get), and the relay's own
// ceiling on a socket that only sends (no engine work in the way).
// Every pair runs the same client code against the two sockets.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_once.h"
#include "common/clock.h"
#include "common/serial_queue.h"
#include "macapp/Sources/TessalVM/docker_proxy.h"
#include "macapp/Sources/TessalVM/passthrough_vsock.h"
#include "macapp/Sources/TessalVM/test_guest.h"

namespace {

namespace fs = std::filesystem;
namespace vm = tessal::vm;

constexpr const char* kEngine = "/var/run/docker.sock";
constexpr const char* kImage = "tessal-vm-relay-bench:64m";
constexpr size_t kBlast = 256u << 20;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

// A socket that answers every connection with kBlast bytes, then ends.
class Blaster {
 public:
  explicit Blaster(std::string path) : listen_(vm::testing::listenUnix(path)) {
    if (!listen_) die("blaster: listen " + path);
    thread_ = std::thread([this] {
      std::string chunk(1 << 20, 'x');
      for (;;) {
        tessal::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) return;
        for (size_t sent = 0; sent < kBlast; sent += chunk.size()) {
          if (!vm::testing::sendAll(conn.get(), chunk)) break;
        }
      }
    });
  }
  ~Blaster() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  tessal::UniqueFd listen_;
  std::thread thread_;
};

// The relay as TessalVM runs it (guest port 2375 = the engine's socket,
// port 9 = the blaster), and the image for the export, for the whole run.
class Fixture {
 public:
  Fixture() {
    std::string templ = (fs::temp_directory_path() / "vm-relay-bench-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    blaster_ = std::make_unique<Blaster>((dir_ / "blast.sock").string());
    vsock_ = std::make_unique<vm::PassthroughVsock>(
        std::map<uint32_t, std::string>{{2375, kEngine}, {9, (dir_ / "blast.sock").string()}}, 2376);
    engineRelay_ = std::make_unique<vm::DockerVsockProxy>((dir_ / "docker.sock").string(), 2375, *vsock_, queue_);
    blastRelay_ = std::make_unique<vm::DockerVsockProxy>((dir_ / "blast-relay.sock").string(), 9, *vsock_, queue_);
    if (!engineRelay_->start() || !blastRelay_->start()) die("relay start");
    std::string make = fmt::format(
        "set -e; d={}/root; mkdir -p $d; head -c 67108864 /dev/urandom > $d/blob; "
        "tar -C $d -c . | docker import - {} >/dev/null; rm -rf $d",
        dir_.string(), kImage);
    if (std::system(make.c_str()) != 0) die("docker import failed");
  }
  ~Fixture() {
    std::system(fmt::format("docker image rm -f {} >/dev/null", kImage).c_str());
    engineRelay_.reset();
    blastRelay_.reset();
    queue_.stop();
    fs::remove_all(dir_);
  }

  std::string socket(bool relayed) const { return relayed ? (dir_ / "docker.sock").string() : kEngine; }
  std::string blastSocket(bool relayed) const {
    return (dir_ / (relayed ? "blast-relay.sock" : "blast.sock")).string();
  }

 private:
  fs::path dir_;
  tessal::SystemClock clock_;
  tessal::SerialQueue queue_{clock_};
  std::unique_ptr<Blaster> blaster_;
  std::unique_ptr<vm::PassthroughVsock> vsock_;
  std::unique_ptr<vm::DockerVsockProxy> engineRelay_;
  std::unique_ptr<vm::DockerVsockProxy> blastRelay_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One HTTP/1.0 request on a fresh connection; the answer's byte count.
size_t request(const std::string& socket, const std::string& target) {
  auto fd = vm::testing::connectUnix(socket);
  if (!fd) die("connect " + socket);
  std::string req = fmt::format("GET {} HTTP/1.0\r\nHost: docker\r\n\r\n", target);
  if (!vm::testing::sendAll(fd.get(), req)) die("send");
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  for (ssize_t n; (n = ::recv(fd.get(), buf.data(), buf.size(), 0)) > 0;) total += static_cast<size_t>(n);
  return total;
}

void BM_Ping(benchmark::State& state) {
  std::string socket = fixture().socket(state.range(0) == 1);
  for (auto _ : state) {
    if (request(socket, "/_ping") == 0) die("empty ping answer");
  }
  state.SetLabel(state.range(0) == 1 ? "relay" : "direct");
}
BENCHMARK(BM_Ping)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Apply(tessal::bench::atLeast<3>);

void BM_ImageExport(benchmark::State& state) {
  std::string socket = fixture().socket(state.range(0) == 1);
  size_t bytes = 0;
  for (auto _ : state) bytes += request(socket, fmt::format("/v1.41/images/{}/get", kImage));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(state.range(0) == 1 ? "relay" : "direct");
}
BENCHMARK(BM_ImageExport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->Apply(tessal::bench::atLeast<5>)->UseRealTime();

void BM_RawStream(benchmark::State& state) {
  std::string socket = fixture().blastSocket(state.range(0) == 1);
  size_t bytes = 0;
  for (auto _ : state) {
    // The blaster ignores the request and sends its bytes.
    bytes += request(socket, "/");
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(state.range(0) == 1 ? "relay" : "direct");
}
BENCHMARK(BM_RawStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tessal::bench::atLeast<3>)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
