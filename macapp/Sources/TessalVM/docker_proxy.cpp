#include "macapp/Sources/TessalVM/docker_proxy.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/accept_errors.h"
#include "common/stream_pump.h"
#include "common/worker_pool.h"
#include "macapp/Sources/TessalVM/unix_socket.h"

namespace tessal::vm {

namespace {

constexpr int kBacklog = 32;
// Bound on the wait for bridges and queued connects when the relay goes away.
constexpr std::chrono::seconds kDrainLimit{10};

Error err(std::string_view op, int number) { return Error(fmt::format("{}: {}", op, std::strerror(number))); }

}  // namespace

struct DockerVsockProxy::Shared {
  struct Bridge {
    int host;
    int guest;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::map<uint64_t, Bridge> conns;
  uint64_t nextId = 0;
  int connecting = 0;  // connects queued on the VM queue and not yet done
  bool closing = false;
  WorkerPool copies;

  // Enters the connection and starts both directions; the last one to end
  // cleans up. A relay closing meanwhile turns the connection away.
  static void startBridge(const std::shared_ptr<Shared>& shared, int host, int guest) {
    uint64_t id;
    {
      std::lock_guard hold(shared->lock);
      if (shared->closing) {
        ::close(host);
        ::close(guest);
        return;
      }
      id = shared->nextId++;
      shared->conns.emplace(id, Bridge{host, guest});
    }
    auto left = std::make_shared<std::atomic<int>>(2);
    auto finish = [shared, id, host, guest, left] {
      if (--*left != 0) return;
      ::close(host);
      ::close(guest);
      std::lock_guard hold(shared->lock);
      shared->conns.erase(id);
      shared->changed.notify_all();
    };
    try {
      shared->copies.run([host, guest, finish] {
        pumpStream(host, guest);
        ::shutdown(guest, SHUT_WR);  // the guest reads end of stream
        finish();
      });
    } catch (const std::system_error&) {
      // No thread to be had: this client is turned away like a failed connect.
      {
        std::lock_guard hold(shared->lock);
        shared->conns.erase(id);
        shared->changed.notify_all();
      }
      ::close(host);
      ::close(guest);
      return;
    }
    try {
      shared->copies.run([host, guest, finish] {
        pumpStream(guest, host);
        ::shutdown(host, SHUT_WR);
        finish();
      });
    } catch (const std::system_error&) {
      // The other direction runs: end it and let it clean up.
      ::shutdown(host, SHUT_RDWR);
      ::shutdown(guest, SHUT_RDWR);
      finish();
    }
  }
};

DockerVsockProxy::DockerVsockProxy(std::string sockPath, uint32_t port, VsockDevice& device, SerialQueue& vmQueue)
    : sockPath_(std::move(sockPath)),
      port_(port),
      device_(device),
      vmQueue_(vmQueue),
      shared_(std::make_shared<Shared>()) {}

DockerVsockProxy::~DockerVsockProxy() {
  if (acceptThread_.joinable()) {
    acceptThread_.request_stop();
    // Wakes the blocked accept with EINVAL.
    ::shutdown(listenFd_.get(), SHUT_RDWR);
    acceptThread_.join();
  }
  std::unique_lock hold(shared_->lock);
  shared_->closing = true;
  for (const auto& [id, bridge] : shared_->conns) {
    ::shutdown(bridge.host, SHUT_RDWR);
    ::shutdown(bridge.guest, SHUT_RDWR);
  }
  shared_->changed.wait_for(hold, kDrainLimit, [&] { return shared_->conns.empty() && shared_->connecting == 0; });
}

size_t DockerVsockProxy::connectionCount() const {
  std::lock_guard hold(shared_->lock);
  return shared_->conns.size();
}

Status DockerVsockProxy::start() {
  ::unlink(sockPath_.c_str());  // a leftover from an earlier run; an error shows at bind
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(err("socket", errno));
  if (sockPath_.size() > kMaxUnixPath) return fail(err("path too long", ENAMETOOLONG));
  sockaddr_un addr = unixAddress(sockPath_);

  // Owner-only from the moment the file exists: nobody else may reach the
  // engine through it, not even in the instant before the chmod.
  mode_t oldMask = ::umask(077);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int bindErr = errno;
  ::umask(oldMask);
  if (bound != 0) return fail(err("bind", bindErr));
  if (::listen(fd.get(), kBacklog) != 0) return fail(err("listen", errno));
  ::chmod(sockPath_.c_str(), 0600);

  listenFd_ = std::move(fd);
  acceptThread_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
  return {};
}

void DockerVsockProxy::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    UniqueFd host(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!host) {
      int number = errno;
      if (stop.stop_requested() || !transientAcceptError(number)) return;
      // Out of descriptors or memory: give finishing bridges a moment
      // instead of spinning on the same failure.
      if (acceptOutOfResources(number)) {
        std::unique_lock hold(shared_->lock);
        shared_->changed.wait_for(hold, std::chrono::milliseconds(100));
      }
      continue;
    }
    connectGuest(std::move(host));
  }
}

void DockerVsockProxy::connectGuest(UniqueFd host) {
  // Counts the connect as queued until its work has run or been dropped.
  struct Ticket {
    std::shared_ptr<Shared> shared;
    explicit Ticket(std::shared_ptr<Shared> s) : shared(std::move(s)) {
      std::lock_guard hold(shared->lock);
      ++shared->connecting;
    }
    ~Ticket() {
      std::lock_guard hold(shared->lock);
      --shared->connecting;
      shared->changed.notify_all();
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
  };
  auto ticket = std::make_unique<Ticket>(shared_);
  vmQueue_.post([ticket = std::move(ticket), &device = device_, port = port_, host = std::move(host)]() mutable {
    const auto& shared = ticket->shared;
    {
      std::lock_guard hold(shared->lock);
      if (shared->closing) return;
    }
    // A failed connect closes the client's connection without data.
    auto guest = device.connect(port);
    if (guest) Shared::startBridge(shared, host.release(), guest->release());
  });
}

}  // namespace tessal::vm
