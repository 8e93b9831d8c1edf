// The app's ingress forwarder and the agent's local-port forwarder against a
// direct loopback connection: the throughput of a large answer (256 MiB per
// connection), the round trip of a short exchange on a fresh connection
// (connect, dial of the target, thread start, one exchange, close), and the
// round trip of 64 bytes on a connection already made. Every row runs the
// same client code against the target's port and each forwarder's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Stack/ingress_forwarder.h"
#include "agent/internal/ingress/forwarder.h"
#include "bench/run_once.h"
#include "common/worker_pool.h"
#include "tests/support/loopback_tcp.h"

namespace {

namespace ts = tessal::testsupport;

constexpr const char* kLoopback = "127.0.0.1";
// The agent's forwarder listens on this address at the target's own port.
constexpr const char* kGateway = "127.0.0.2";
constexpr size_t kBlast = 256u << 20;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

// A target that serves each connection with handler on a thread of a pool,
// then closes it.
class Target {
 public:
  explicit Target(std::function<void(int)> handler)
      : handler_(std::make_shared<std::function<void(int)>>(std::move(handler))),
        listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = ts::ipv4Address(kLoopback, 0);
    if (::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 64) != 0) {
      die("target listen");
    }
    port_ = ts::localPort(listen_.get());
    thread_ = std::thread([this] {
      for (;;) {
        int conn = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        pool_.run([handler = handler_, conn] {
          (*handler)(conn);
          ::close(conn);
        });
      }
    });
  }
  ~Target() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::shared_ptr<std::function<void(int)>> handler_;
  tessal::WorkerPool pool_;
  tessal::UniqueFd listen_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Where a client reaches a target: directly, or through one of the forwarders.
enum class Path { kDirect, kApp, kAgent };

struct Endpoint {
  const char* host;
  uint16_t port;
};

// Each target behind a forwarder of each kind, for the whole run.
class Fixture {
 public:
  Fixture()
      : blaster_([](int fd) {
          std::string chunk(1 << 20, 'x');
          for (size_t sent = 0; sent < kBlast; sent += chunk.size()) {
            if (!ts::sendAll(fd, chunk)) return;
          }
        }),
        echo_(ts::echo) {
    if (!blastForwarder_.start(kLoopback, blastPort_.port(), kLoopback, blaster_.port()) ||
        !echoForwarder_.start(kLoopback, echoPort_.port(), kLoopback, echo_.port())) {
      die("forwarder start");
    }
    for (const Target* target : {&blaster_, &echo_}) {
      auto started = tessal::ingress::Forwarder::Start(kGateway, target->port(), tessal::logging::New("error"));
      if (!started) die("agent forwarder start: " + started.error().message());
      agentForwarders_.push_back(std::move(*started));
    }
  }
  Endpoint blast(Path path) const { return endpoint(path, blaster_, blastPort_); }
  Endpoint echo(Path path) const { return endpoint(path, echo_, echoPort_); }

 private:
  Target blaster_;
  Target echo_;
  ts::ReservedPort blastPort_;
  ts::ReservedPort echoPort_;
  tessal::app::IngressForwarder blastForwarder_;
  tessal::app::IngressForwarder echoForwarder_;
  std::vector<std::unique_ptr<tessal::ingress::Forwarder>> agentForwarders_;

  static Endpoint endpoint(Path path, const Target& target, const ts::ReservedPort& appPort) {
    switch (path) {
      case Path::kApp:
        return {kLoopback, appPort.port()};
      case Path::kAgent:
        return {kGateway, target.port()};
      case Path::kDirect:
        break;
    }
    return {kLoopback, target.port()};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

Path path(const benchmark::State& state) { return static_cast<Path>(state.range(0)); }

void setLabel(benchmark::State& state) {
  constexpr const char* kLabels[] = {"direct", "app forwarder", "agent forwarder"};
  state.SetLabel(kLabels[state.range(0)]);
}

tessal::UniqueFd connectOrDie(Endpoint to) {
  auto fd = ts::connectTcp(to.host, to.port);
  if (!fd) die(fmt::format("connect {}:{}", to.host, to.port));
  return fd;
}

void BM_Stream(benchmark::State& state) {
  Endpoint to = fixture().blast(path(state));
  std::vector<char> buffer(1 << 16);
  size_t bytes = 0;
  for (auto _ : state) {
    auto fd = connectOrDie(to);
    size_t got = 0;
    for (ssize_t n; (n = ::recv(fd.get(), buffer.data(), buffer.size(), 0)) > 0;) got += static_cast<size_t>(n);
    if (got != kBlast) die(fmt::format("stream ended after {} bytes", got));
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  setLabel(state);
}
BENCHMARK(BM_Stream)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Apply(tessal::bench::atLeast<3>)->UseRealTime();

void exchange(int fd, std::string_view text, std::vector<char>& buffer) {
  if (!ts::sendAll(fd, text)) die("send");
  for (size_t got = 0; got < text.size();) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) die("echo ended");
    got += static_cast<size_t>(n);
  }
}

void BM_FreshConnectionRoundTrip(benchmark::State& state) {
  Endpoint to = fixture().echo(path(state));
  std::vector<char> buffer(256);
  for (auto _ : state) {
    auto fd = connectOrDie(to);
    exchange(fd.get(), "ping", buffer);
  }
  setLabel(state);
}
// A fixed count: each closed connection leaves a TIME_WAIT entry behind.
BENCHMARK(BM_FreshConnectionRoundTrip)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)
    ->Iterations(tessal::bench::iterations(5000))->UseRealTime();

void BM_RoundTrip64(benchmark::State& state) {
  auto fd = connectOrDie(fixture().echo(path(state)));
  std::string message(64, 'm');
  std::vector<char> buffer(256);
  for (auto _ : state) exchange(fd.get(), message, buffer);
  setLabel(state);
}
BENCHMARK(BM_RoundTrip64)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)
    ->Apply(tessal::bench::atLeast<3>)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the app does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
