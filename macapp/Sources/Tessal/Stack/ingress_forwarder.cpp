#include "Stack/ingress_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <system_error>

#include <fmt/format.h>

#include "Stack/ingress_bridge.h"
#include "common/accept_errors.h"
#include "common/unique_fd.h"

namespace tessal::app {

namespace {

constexpr int kBacklog = 64;
constexpr auto kStopWait = std::chrono::seconds(2);
// After an accept failure that is not about one connection (out of
// descriptors or memory): the listening socket stays readable, so the loop
// would spin at full load without a pause.
constexpr int kAcceptPauseMs = 100;

using LoopDone = std::binary_semaphore;

Error ingressError(std::string_view step, int number) {
  return Error(fmt::format("{}: {}", step, std::strerror(number)), Error(ErrIngress));
}

// True when the wake pipe reports anything within the pause.
bool wokenDuringPause(int wakeRead) {
  pollfd wake{wakeRead, POLLIN, 0};
  int n;
  do n = ::poll(&wake, 1, kAcceptPauseMs);
  while (n < 0 && errno == EINTR);
  return n != 0;
}

}  // namespace

struct IngressForwarder::Guarded {
  mutable std::mutex lock;
  int listenFD = -1;
  bool running = false;
  int wakeWrite = -1;
  std::shared_ptr<LoopDone> loopDone;
};

struct IngressForwarder::Loop {
  std::shared_ptr<WorkerPool> pool;  // runs the connections
  RelayBound bound;
  int listenFD;
  int wakeRead;
  std::shared_ptr<LoopDone> done;
  std::string targetHost;
  uint16_t targetPort;
};

void IngressForwarder::acceptLoop(const std::shared_ptr<Guarded>& guarded, const Loop& args) {
  pollfd fds[2] = {{args.listenFD, POLLIN, 0}, {args.wakeRead, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = ::accept4(args.listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) {
      // Over the bound: closed before anything is dialled.
      if (auto slot = args.bound.admit()) {
        startIngressBridge(args.pool, client, std::move(*slot), args.bound, args.targetHost, args.targetPort);
      } else {
        ::close(client);
      }
      continue;
    }
    // A failed accept is otherwise ignored; one that is not about a single
    // connection pauses the loop (still woken by stop).
    int err = errno;
    bool oneConnection = transientAcceptError(err) && !acceptOutOfResources(err);
    if (!oneConnection && wokenDuringPause(args.wakeRead)) break;
  }
  {
    std::lock_guard hold(guarded->lock);
    if (guarded->listenFD == args.listenFD) {  // a newer listener is left alone
      guarded->running = false;
      guarded->listenFD = -1;
    }
  }
  ::close(args.listenFD);
  ::close(args.wakeRead);
  args.done->release();
}

IngressForwarder::IngressForwarder(RelayBound bound)
    : guarded_(std::make_shared<Guarded>()), bound_(std::move(bound)), pool_(std::make_shared<WorkerPool>()) {}

IngressForwarder::~IngressForwarder() { stop(); }

Status IngressForwarder::start(const std::string& bindHost, uint16_t port, const std::string& targetHost,
                               uint16_t targetPort) {
  stop();
  // Each return below closes what was opened so far (errno is read first).
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(ingressError("socket", errno));
  int one = 1;
  (void)::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, bindHost.c_str(), &addr.sin_addr) != 1) {
    // inet_pton sets no error number for text it cannot read.
    return fail(ingressError("bad bind addr", EINVAL));
  }
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(ingressError(fmt::format("bind {}:{}", bindHost, port), errno));
  }
  if (::listen(listener.get(), kBacklog) != 0) return fail(ingressError("listen", errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(ingressError("pipe", errno));
  UniqueFd wakeRead(wake[0]);
  UniqueFd wakeWrite(wake[1]);
  auto done = std::make_shared<LoopDone>(0);
  {
    std::lock_guard hold(guarded_->lock);
    guarded_->listenFD = listener.get();
    guarded_->wakeWrite = wakeWrite.get();
    guarded_->loopDone = done;
    guarded_->running = true;
  }
  Loop loop{pool_, bound_, listener.get(), wakeRead.get(), done, targetHost, targetPort};
  try {
    pool_->run([guarded = guarded_, loop = std::move(loop)] { acceptLoop(guarded, loop); });
  } catch (const std::system_error& e) {
    // No thread for the loop: back to idle, nothing left open.
    std::lock_guard hold(guarded_->lock);
    guarded_->running = false;
    guarded_->listenFD = -1;
    guarded_->wakeWrite = -1;
    guarded_->loopDone = nullptr;
    return fail(ingressError("thread", e.code().value()));
  }
  // The loop closes the listener and the read end; stop closes the write end.
  listener.release();
  wakeRead.release();
  wakeWrite.release();
  return {};
}

void IngressForwarder::stop() {
  int wakeWrite;
  std::shared_ptr<LoopDone> loopDone;
  {
    std::lock_guard hold(guarded_->lock);
    wakeWrite = guarded_->wakeWrite;
    loopDone = std::move(guarded_->loopDone);
    guarded_->running = false;
    guarded_->listenFD = -1;
    guarded_->wakeWrite = -1;
    guarded_->loopDone = nullptr;
  }
  if (wakeWrite < 0) return;
  // Fails with EPIPE when the loop ended by itself and closed the read end.
  const char wakeByte = 1;
  (void)!::write(wakeWrite, &wakeByte, 1);
  ::close(wakeWrite);
  if (loopDone) (void)loopDone->try_acquire_for(kStopWait);
}

bool IngressForwarder::isListening() const {
  std::lock_guard hold(guarded_->lock);
  return guarded_->running && guarded_->listenFD >= 0;
}

}  // namespace tessal::app
