#include "agent/internal/ipc/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "agent/internal/ipc/connection.h"
#include "agent/internal/ipc/reply.h"
#include "agent/internal/ipc/routes.h"
#include "common/make_dirs.h"
#include "common/os_error.h"

namespace tessal::ipc {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// A leftover at the socket path: a socket from an earlier run, or an empty
// directory (a container engine creates one for a bind mount whose source is
// missing). Anything else is left alone, so that a mistaken path never
// deletes a user's file; the bind then fails and says why.
void removeLeftover(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    ::rmdir(path.c_str());  // fails, and is ignored, when not empty
  }
}

Error listenError(const std::string& path, std::string_view step, const boost::system::error_code& ec) {
  std::string reason = ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
  return Error(fmt::format("listen unix: listen unix {}: {}: {}", path, step, reason));
}

// Accept failures of a process or system short of descriptors or memory:
// they pass once something is closed or freed.
bool isResourceShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

// The answer to a connection the server cannot take, written without
// blocking and without another descriptor: small enough for the socket's
// buffer. What the client already sent is read off first, so the close does
// not reset the connection before the answer is read.
void refuseConnection(int fd) {
  if (fd < 0) return;
  static const std::string kBusy = [] {
    Response reply = writeErr(503, "local API busy: too many connections");
    return fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        reply.contentType, reply.body.size(), reply.body);
  }();
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

Server::Server(std::string socket, store::Store& store, Reconciler* rec, logging::Logger log, Clock& clock)
    : socket_(std::move(socket)), deps_{&store, rec, nullptr, std::move(log), &clock} {
  deps_.callbacks = &callbacks_;
  deps_.listHostServices = [] { return system::ListCustomServices({}); };
}

Server::~Server() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  (void)Shutdown();
  std::list<Live> remaining;
  {
    std::lock_guard lock(connsMu_);
    remaining.swap(conns_);
  }
  remaining.clear();  // joins each connection's thread
}

Status Server::Listen(std::stop_token stop) {
  const std::string dir = std::filesystem::path(socket_).parent_path().string();
  if (!dir.empty()) {
    if (auto made = makeDirs(dir, 0755); !made) return fail(wrap("mkdir socket dir", made.error()));
  }
  removeLeftover(socket_);

  boost::system::error_code ec;
  acceptor_.emplace(acceptIoc_);
  if (acceptor_->open(local(), ec); ec) return fail(listenError(socket_, "socket", ec));
  if (acceptor_->bind(local::endpoint(socket_), ec); ec) return fail(listenError(socket_, "bind", ec));
  if (acceptor_->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail(listenError(socket_, "listen", ec));
  }
  if (::chmod(socket_.c_str(), 0660) != 0) return fail(wrap("chmod socket", osError("chmod", socket_, errno)));

  self_ = readSelfFacts();
  router_.emplace(buildRouter(deps_));
  {
    std::lock_guard lock(shutdownMu_);
    listening_ = true;
  }
  {
    std::lock_guard lock(connsMu_);
    accepting_ = true;
  }
  acceptThread_ = std::jthread([this] { acceptLoop(); });
  watcher_ = std::jthread([this, stop](std::stop_token own) {
    std::mutex mu;
    std::condition_variable_any wake;
    // Before the lock: the callback runs at once when the stop already came.
    std::stop_callback onStop(stop, [&] {
      std::lock_guard lock(mu);
      wake.notify_all();
    });
    std::unique_lock lock(mu);
    wake.wait(lock, own, [&] { return stop.stop_requested(); });
    if (!stop.stop_requested()) return;
    lock.unlock();
    if (auto down = Shutdown(); !down) deps_.log.warn("ipc shutdown", {{"err", down.error()}});
  });
  deps_.log.info("ipc listening", {{"socket", socket_}});
  return {};
}

void Server::acceptLoop() {
  bool short_ = false;  // in a spell of resource shortage, logged once
  for (;;) {
    boost::system::error_code result;
    int fd = -1;
    acceptor_->async_accept([&](const boost::system::error_code& ec, local::socket socket) {
      result = ec;
      if (!ec) fd = socket.release();
    });
    acceptIoc_.restart();
    acceptIoc_.run();
    {
      std::lock_guard lock(connsMu_);
      if (!accepting_) {
        if (fd >= 0) ::close(fd);
        return;
      }
    }
    if (result == asio::error::connection_aborted) continue;
    bool ok = !result;
    if (result && !isResourceShortage(result)) {
      deps_.log.error("ipc serve", {{"err", Error(result.message())}});
      return;
    }
    if (ok) ok = startConnection(fd);
    if (ok) {
      short_ = false;
      continue;
    }
    if (!short_) {
      short_ = true;
      deps_.log.warn("ipc accept: out of resources, pausing",
                     {{"err", Error(result ? result.message() : "cannot serve a connection")}});
    }
    std::this_thread::sleep_for(kAcceptBackoff);
  }
}

bool Server::startConnection(int fd) {
  if (reapFinished() >= kMaxConnections) {
    refuseConnection(fd);
    return true;
  }
  // Each connection needs a few descriptors of its own (its event loop) and a
  // thread; when the process has none left, the client is turned away.
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(fd, *router_, self_);
  } catch (const std::exception&) {
    refuseConnection(fd);  // a Connection that failed to build never owned fd
    return false;
  }
  std::lock_guard lock(connsMu_);
  bool listed = false;
  try {
    Live& live = conns_.emplace_back();
    listed = true;
    live.conn = conn;
    live.thread = std::jthread([this, conn, &live] {
      try {
        conn->run();
      } catch (const std::exception& e) {
        deps_.log.error("ipc connection", {{"err", Error(e.what())}});
      }
      std::lock_guard done(connsMu_);
      live.done = true;
      connsChanged_.notify_all();
    });
  } catch (const std::exception&) {
    if (listed) conns_.pop_back();
    refuseConnection(conn->releaseSocket());
    return false;
  }
  return true;
}

size_t Server::reapFinished() {
  std::list<Live> finished;
  size_t live = 0;
  {
    std::lock_guard lock(connsMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), conns_, it);
      it = next;
    }
    live = conns_.size();
  }
  finished.clear();  // joins threads that have already ended
  return live;
}

Status Server::Shutdown() {
  std::lock_guard serial(shutdownMu_);
  if (!listening_ || shutDown_) return {};
  shutDown_ = true;

  {
    std::lock_guard lock(connsMu_);
    accepting_ = false;
  }
  asio::post(acceptIoc_, [this] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  });
  if (acceptThread_.joinable()) acceptThread_.join();

  bool forced = false;
  {
    std::unique_lock lock(connsMu_);
    for (auto& live : conns_) live.conn->beginClose();
    auto allDone = [&] { return std::ranges::all_of(conns_, [](const Live& l) { return l.done; }); };
    if (!connsChanged_.wait_for(lock, kShutdownGrace, allDone)) {
      forced = true;
      for (auto& live : conns_) {
        if (!live.done) live.conn->forceClose();
      }
    }
  }
  ::unlink(socket_.c_str());
  if (forced) return fail("ipc shutdown: context deadline exceeded");
  return {};
}

}  // namespace tessal::ipc
