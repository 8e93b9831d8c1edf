#include "Platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <QLocalSocket>
#include <QTimer>
#include <fmt/format.h>

#include "Core/private_folder.h"
#include "common/accept_errors.h"
#include "common/os_error.h"
#include "common/socket_server_check.h"
#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSocketName = "instance";
constexpr const char* kLockName = "instance.lock";
// Each holder keeps the lock only to connect, or to bind and listen.
constexpr auto kLockWait = 5s;
// How long a later launch waits to connect, to send its line and for "ok".
constexpr auto kHandOverWait = 2s;
// A hand-off line is a word and at most an address.
constexpr qint64 kMaxLineBytes = 4096;
// A peer that sends no whole line by then is dropped.
constexpr auto kSilentPeerLimit = 3s;
constexpr auto kOutOfResourcesPause = 100ms;

// The folder decides who can bind the socket's name or connect to it, so it
// must be this user's alone; one others could write in is refused, not
// narrowed: someone may already have put their own socket or lock there.
// One others could only read holds nothing of theirs, and is narrowed.
Status ensureInstanceFolder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (st.st_uid != ::geteuid()) {
      return fail(fmt::format("instance folder {}: owned by uid {}", folder.string(), st.st_uid));
    }
    if ((st.st_mode & 022) != 0) {
      return fail(
          fmt::format("instance folder {}: writable by others (mode {:04o})", folder.string(), st.st_mode & 07777));
    }
  }
  return makePrivateFolder(folder);
}

Result<UniqueFd> takeLock(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(osError("open", path.string(), errno));
  const auto deadline = steady_clock::now() + kLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(osError("lock", path.string(), errno));
    if (steady_clock::now() >= deadline) {
      return fail(fmt::format("lock {}: still held after {} s", path.string(), kLockWait.count()));
    }
    std::this_thread::sleep_for(10ms);
  }
  return fd;
}

void setTimeout(int fd, int option, std::chrono::milliseconds wait) {
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The connection to the copy serving at the socket; an empty descriptor
// when none does (no socket, or one whose server is gone).
Result<UniqueFd> connectToRunningCopy(const fs::path& socket, const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(osError("socket", socket.string(), errno));
  // Bounds connect (a full backlog), send and the wait for "ok".
  setTimeout(fd.get(), SO_SNDTIMEO, kHandOverWait);
  setTimeout(fd.get(), SO_RCVTIMEO, kHandOverWait);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    if (auto ours = checkSocketServer(fd.get(), socket.string()); !ours) return fail(ours.error());
    return fd;
  }
  if (errno == ENOENT) return UniqueFd();
  if (errno != ECONNREFUSED) return fail(osError("connect", socket.string(), errno));
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return fail(osError("remove", socket.string(), errno));
  return UniqueFd();
}

Result<UniqueFd> listenAt(const fs::path& socket, const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(osError("socket", socket.string(), errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(osError("bind", socket.string(), errno));
  }
  // The folder already keeps others out; the socket says so too.
  if (::chmod(socket.c_str(), 0600) != 0) return fail(osError("chmod", socket.string(), errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail(osError("listen", socket.string(), errno));
  return fd;
}

// Best effort: the caller ends whether or not the running copy answered.
void handOver(int fd, const std::string& message) {
  if (!helperkit::writeAll(fd, message + "\n")) return;
  (void)helperkit::readMessage(fd, 16, steady_clock::now() + kHandOverWait);
}

void drop(QLocalSocket* peer) {
  peer->abort();
  peer->deleteLater();
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& folder, const std::string& message) {
  if (auto made = ensureInstanceFolder(folder); !made) return fail(made.error());
  const fs::path socket = folder / kSocketName;
  // Open until bound or connected: the short name of a deep folder.
  UniqueFd folderFd;
  auto addr = helperkit::makeAddr(socket.native());
  if (!addr) {
    folderFd = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) return fail(osError("open", folder.string(), errno));
    addr = helperkit::makeAddr(fmt::format("/proc/self/fd/{}/{}", folderFd.get(), kSocketName));
    if (!addr) return fail(fmt::format("socket {}: path too long", socket.string()));
  }
  // Held until this process is connected or listening.
  auto lock = takeLock(folder / kLockName);
  if (!lock) return fail(lock.error());

  auto running = connectToRunningCopy(socket, *addr);
  if (!running) return fail(running.error());
  if (*running) {
    lock->reset();
    handOver(running->get(), message);
    return nullptr;
  }
  auto listening = listenAt(socket, *addr);
  if (!listening) return fail(listening.error());
  return std::unique_ptr<SingleInstance>(new SingleInstance(socket, std::move(*listening)));
}

SingleInstance::SingleInstance(fs::path socket, UniqueFd listening)
    : socket_(std::move(socket)),
      listening_(std::move(listening)),
      notifier_(listening_.get(), QSocketNotifier::Read, this) {
  connect(&notifier_, &QSocketNotifier::activated, this, &SingleInstance::acceptPeers);
}

void SingleInstance::acceptPeers() {
  for (;;) {
    int fd = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      admit(fd);
      continue;
    }
    // The socket stays readable then: a pause, or the loop spins.
    if (acceptOutOfResources(errno)) {
      notifier_.setEnabled(false);
      QTimer::singleShot(kOutOfResourcesPause, this, [this] { notifier_.setEnabled(true); });
    }
    return;  // none left, or a failure of that one connection
  }
}

void SingleInstance::admit(int fd) {
  // Judged before a byte is read: another user must not reach the window
  // nor slip in a sign-in callback.
  const auto peer = helperkit::peerInfo(fd);
  if (!peer || peer->uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  auto* socket = new QLocalSocket(this);
  if (!socket->setSocketDescriptor(fd)) {
    ::close(fd);
    delete socket;
    return;
  }
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLine(socket); });
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  QTimer::singleShot(kSilentPeerLimit, socket, [socket] { drop(socket); });
}

void SingleInstance::readLine(QLocalSocket* peer) {
  if (!peer->canReadLine()) {
    if (peer->bytesAvailable() > kMaxLineBytes) drop(peer);
    return;
  }
  QByteArray line = peer->readLine();
  line.chop(1);
  const std::string_view text(line.constData(), static_cast<size_t>(line.size()));
  if (text.size() > static_cast<size_t>(kMaxLineBytes)) {
    drop(peer);
    return;
  }
  std::optional<QString> address;
  if (text.starts_with("url ") && text.size() > 4) {
    address = QString::fromUtf8(text.substr(4));
  } else if (text != "show") {
    drop(peer);
    return;
  }
  // One line per connection; whatever follows is not read.
  disconnect(peer, &QLocalSocket::readyRead, this, nullptr);
  if (address) {
    emit urlReceived(*address);
  } else {
    emit showRequested();
  }
  peer->write("ok\n");
  peer->disconnectFromServer();
}

}  // namespace tessal::app
