/*
 * Tests SingleInstance::claim from both sides. A first claim in a fresh temporary folder becomes
 * the server. Later claims run on a worker thread through besideTheLoop while this thread's event
 * loop lets the server answer, and raw peers speak the line protocol directly through connectTo
 * and talk. Each test owns a TempDir through the fixture, so no socket or lock outlives it. Tests
 * that need root skip themselves, or drop their rows, when run without it.
 */
#include "Platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "macapp/Sources/HelperKit/unix_socket.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

namespace fs = std::filesystem;
using Claim = Result<std::unique_ptr<SingleInstance>>;

// A uid other than the test's own: the child of the other-user test switches to it, and the
// ownership row expects the refusal to print it as 65534.
constexpr uid_t kNobody = 65534;

// Yields an empty UniqueFd when makeAddr gives no address or connect fails, so callers test the
// result before using it.
UniqueFd connectTo(const fs::path& socket) {
  auto addr = helperkit::makeAddr(socket.native());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connect, so a server that neither answers nor closes makes recv fail after 10 s
  // instead of hanging the test.
  timeval wait{10, 0};  // bounds every read of the tests below
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (!addr || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return UniqueFd();
  return fd;
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string got;
  char buf[64];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  // Any recv failure lands here, the 10 s time-out included, so a hanging server shows up in the
  // compared string rather than as an empty answer.
  if (n < 0) got += "<no end>";
  return got;
}

// Runs `work` on a thread while this thread's event loop serves.
template <class Work>
auto besideTheLoop(Work work) {
  std::optional<decltype(work())> out;
  std::atomic<bool> done = false;
  // The claim or peer runs on this worker because the server's notifier is driven by the test
  // thread's loop: run inline, the hand-over would wait for an answer nobody processes.
  std::thread thread([&] {
    out.emplace(work());
    done = true;
  });
  // qWaitFor spins this thread's events until the worker is done or 15 s pass.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 15000));
  // join waits even if qWaitFor gave up, so `out` is always filled before it is read.
  thread.join();
  return std::move(*out);
}

// Sends bytes as a peer would and returns the server's whole answer.
std::string talk(const fs::path& socket, const std::string& bytes) {
  // Returns "<no connection>" or "<not sent>" when connecting or writing fails. An empty string
  // means the server closed without answering.
  return besideTheLoop([&] {
    UniqueFd fd = connectTo(socket);
    if (!fd) return std::string("<no connection>");
    if (!helperkit::writeAll(fd.get(), bytes)) return std::string("<not sent>");
    return readToEnd(fd.get());
  });
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Not created here: the tests that call serve() on a fresh TempDir rely on claim to make it.
  fs::path folder() const { return dir_.path() / "tessal"; }

  // A null server here would mean another copy answered in a folder no copy uses. Both
  // expectations report it, and nullptr lets the caller's ASSERT stop the test.
  std::unique_ptr<SingleInstance> serve() {
    auto server = SingleInstance::claim(folder(), "show");
    EXPECT_TRUE(server) << server.error().message();
    EXPECT_TRUE(server && *server) << "no copy runs yet";
    return server && *server ? std::move(*server) : nullptr;
  }

  testsupport::TempDir dir_;
};

TEST_F(SingleInstanceTest, ALaterClaimHandsItsLineToTheRunningCopy) {
  auto server = serve();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->socketPath(), folder() / "instance");
  QSignalSpy shows(server.get(), &SingleInstance::showRequested);
  QSignalSpy urls(server.get(), &SingleInstance::urlReceived);
  const std::string callback = "tessal://auth/callback?code=one-time&state=s";

  // Each later claim gets nullptr and the server emits one signal per line. The "url " word is
  // stripped, so the callback, sign-in code included, arrives verbatim.
  for (const std::string& message : {std::string("show"), "url " + callback}) {
    SCOPED_TRACE(message);
    Claim later = besideTheLoop([&] { return SingleInstance::claim(folder(), message); });
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(*later, nullptr) << "a second copy serves";
  }
  EXPECT_EQ(shows.count(), 1);
  ASSERT_EQ(urls.count(), 1);
  EXPECT_EQ(urls.at(0).at(0).toString().toStdString(), callback);
  // After both hand-overs the server still answers a raw peer with "ok\n".
  EXPECT_EQ(talk(server->socketPath(), "show\n"), "ok\n");
}

// An app folder too deep for a socket's address (a long home folder) still
// takes one running copy, and a later launch still reaches it.
TEST_F(SingleInstanceTest, AFolderTooDeepForASocketAddressStillHandsOver) {
  // Sixty 'h's plus the nested path push the socket path past sun_path, so the descriptor route is
  // exercised. claim has to make every missing folder of the chain.
  const fs::path deep = dir_.path() / std::string(60, 'h') / "Library/Application Support/tessalapp.macapp";
  // Guards the precondition: if the path fit, this test would only repeat the first one.
  ASSERT_GT((deep / "instance").native().size(), sizeof(sockaddr_un::sun_path));
  auto server = SingleInstance::claim(deep, "show");
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(*server);
  EXPECT_TRUE(fs::is_socket(deep / "instance"));
  QSignalSpy shows(server->get(), &SingleInstance::showRequested);
  Claim later = besideTheLoop([&] { return SingleInstance::claim(deep, "show"); });
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, nullptr) << "a second copy serves";
  EXPECT_EQ(shows.count(), 1);
}

// The folder is made 0700 first, so claim accepts it as private and only the stale socket is in
// the way.
TEST_F(SingleInstanceTest, ASocketWhoseServerIsGoneIsServedAnew) {
  ASSERT_TRUE(fs::create_directory(folder()));
  fs::permissions(folder(), fs::perms(0700));
  {
    // A copy that died: its socket file stays, nobody listens.
    auto addr = helperkit::makeAddr((folder() / "instance").native());
    UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    // Bound but never listened on, and its descriptor closes at the end of the block. Connecting
    // now fails, which claim must read as a server that is gone.
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  }
  auto server = serve();
  ASSERT_TRUE(server);
  QSignalSpy shows(server.get(), &SingleInstance::showRequested);
  EXPECT_EQ(talk(server->socketPath(), "show\n"), "ok\n");
  EXPECT_EQ(shows.count(), 1);
}

// Twenty rounds of three simultaneous claims: the flock'ed lock must let exactly one win each
// time.
TEST_F(SingleInstanceTest, LaunchesAtOnceLeaveOneRunningCopy) {
  QThread* mainThread = QCoreApplication::instance()->thread();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<SingleInstance>> servers(3);
    std::vector<std::string> errors(3);
    std::atomic<int> shows = 0;
    std::vector<std::unique_ptr<QThread>> launches;
    for (size_t i = 0; i < servers.size(); ++i) {
      // Each launch its own thread with an event loop, so a server it
      // makes can move to this thread's loop, which serves the others.
      launches.emplace_back(QThread::create([&, i] {
        auto claim = SingleInstance::claim(folder(), "show");
        if (!claim) {
          errors[i] = claim.error().message();
        } else if (*claim) {
          // Connected before the move, while the worker still owns the object. Each later launch's
          // hand-over then counts once.
          QObject::connect(claim->get(), &SingleInstance::showRequested, [&shows] { ++shows; });
          (*claim)->moveToThread(mainThread);
          servers[i] = std::move(*claim);
        }
      }));
    }
    for (auto& launch : launches) launch->start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::ranges::all_of(launches, [](const auto& t) { return t->isFinished(); }); }, 15000));
    // No launch may fail: the losers hand over "show" instead.
    EXPECT_EQ(errors, std::vector<std::string>(3));
    EXPECT_EQ(std::ranges::count_if(servers, [](const auto& s) { return s != nullptr; }), 1);
    EXPECT_EQ(shows.load(), 2) << "each later launch was served";
  }
}

TEST_F(SingleInstanceTest, LinesOtherThanShowOrUrlAreRefused) {
  auto server = serve();
  ASSERT_TRUE(server);
  QSignalSpy shows(server.get(), &SingleInstance::showRequested);
  QSignalSpy urls(server.get(), &SingleInstance::urlReceived);
  const struct {
    const char* name;
    std::string bytes;
    // Rows left with the default expect an empty answer, because the server closes without
    // replying.
    std::string want = "";  // closed without an answer
  } rows[] = {
      {"empty line", "\n"},
      {"unknown word", "open\n"},
      {"show with more", "show now\n"},
      {"url without address", "url\n"},
      {"url with an empty address", "url \n"},
      {"line over 4 KiB", "url tessal://auth/callback?code=" + std::string(5000, 'a') + "\n"},
      // Closed once past the bound, long before the whole stream is sent.
      {"a stream without a newline", std::string(8 << 20, 'a'), "<not sent>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(talk(server->socketPath(), row.bytes), row.want);
    EXPECT_EQ(shows.count() + urls.count(), 0);
  }
  // After every refusal the server still serves, and a valid url line is accepted.
  EXPECT_EQ(talk(server->socketPath(), "url tessal://x\n"), "ok\n");
  EXPECT_EQ(urls.count(), 1);
}

TEST_F(SingleInstanceTest, ASilentPeerHoldsUpNobodyAndIsDropped) {
  auto server = serve();
  ASSERT_TRUE(server);
  UniqueFd silent = connectTo(server->socketPath());
  ASSERT_TRUE(silent);
  EXPECT_EQ(talk(server->socketPath(), "show\n"), "ok\n");
  // The silent peer gets "" rather than "<no end>", so the server closed it within connectTo's 10
  // s receive time-out.
  EXPECT_EQ(besideTheLoop([&] { return readToEnd(silent.get()); }), "");
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto server = serve();
  ASSERT_TRUE(server);
  QSignalSpy shows(server.get(), &SingleInstance::showRequested);
  // Let the other user reach the socket, so the server's own check is what
  // stands in the way.
  for (const auto& path : {dir_.path(), folder()}) fs::permissions(path, fs::perms(0711));
  fs::permissions(server->socketPath(), fs::perms(0666));
  auto addr = helperkit::makeAddr(server->socketPath().native());
  ASSERT_TRUE(addr);

  // The child becomes another user, connects and sends "show"; its exit code tells the parent what
  // the server did.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls after fork. Exits 0 refused, 1 answered, 2 not
    // connected, 3 left hanging.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) ::_exit(2);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
    // Closed unread: the end shows as a reset.
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    ::_exit(n > 0 ? 1 : n == 0 || errno == ECONNRESET ? 0 : 3);
  }
  int status = -1;
  // Waits with qWaitFor rather than a blocking waitpid, so the server on this thread can see and
  // refuse the child.
  EXPECT_TRUE(QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 15000));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: not connected, 3: left hanging";
  EXPECT_EQ(shows.count(), 0);
  // After the refused peer, a peer of this user is still served.
  EXPECT_EQ(talk(server->socketPath(), "show\n"), "ok\n");
}

TEST_F(SingleInstanceTest, AFolderOthersControlIsRefused) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  } rows[] = {
      {"writable by its group", [](const fs::path& p) { fs::permissions(p, fs::perms(0770)); },
       "writable by others (mode 0770)"},
      {"writable by everyone", [](const fs::path& p) { fs::permissions(p, fs::perms(01777)); },
       "writable by others (mode 1777)"},
      {"another user's",
       [](const fs::path& p) {
         // Mode 0700 first, so ownership alone is what makes this folder wrong.
         fs::permissions(p, fs::perms(0700));
         ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       "owned by uid 65534"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error.starts_with("owned") && ::geteuid() != 0) continue;  // chown needs root
    const fs::path path = dir_.path() / row.name;
    ASSERT_TRUE(fs::create_directory(path));
    row.spoil(path);
    auto claim = SingleInstance::claim(path, "show");
    ASSERT_FALSE(claim);
    // The mode is printed as four octal digits: 0770 stays "0770", and 01777 prints as "1777".
    EXPECT_EQ(claim.error().message(), "instance folder " + path.string() + ": " + row.error);
    // Refused before the lock is taken, so the folder stays as it was found.
    EXPECT_FALSE(fs::exists(path / "instance.lock")) << "nothing is made in such a folder";
  }
}

// Others could only read it: nothing of theirs is in it, so it is narrowed
// to this user's alone and served.
TEST_F(SingleInstanceTest, AFolderOthersMayOnlyReadIsNarrowed) {
  ASSERT_TRUE(fs::create_directory(folder()));
  // Others may read but not write, so claim narrows the folder to 0700 instead of refusing it.
  fs::permissions(folder(), fs::perms(0755));
  auto server = serve();
  ASSERT_TRUE(server);
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms(0700));
}

}  // namespace
}  // namespace tessal::app
