/*
 * Tests the server end to end over a real unix socket in the fixture's temp folder. They cover the
 * socket's modes and leftovers at its path, shutdown with idle and busy connections, HTTP framing
 * (keep-alive, HTTP/1.0, 100-continue, malformed input), large bodies, concurrency, the connection
 * cap and descriptor exhaustion. RawConnection writes and reads raw bytes to observe framing and
 * closes, while send() goes through the unixhttp client for ordinary requests. Each test starts a
 * fresh Server with start(), and TearDown destroys it, which shuts it down and joins its threads.
 */
#include "agent/internal/ipc/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/internal/ipc/connection.h"
#include "agent/internal/ipc/routes_test_fixture.h"
#include "common/unixhttp.h"

namespace tessal::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One raw connection, for what an HTTP client library hides.
class RawConnection {
 public:
  // With connectNow false the socket is made now and connect() called later.
  explicit RawConnection(const std::string& path, bool connectNow = true) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connectNow) connect();
  }
  ~RawConnection() { ::close(fd_); }
  bool connect() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and at most size-1 bytes are copied, so sun_path always stays NUL-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  bool connected() const { return connected_; }
  void send(std::string_view text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
  // Reads until `needle` has arrived `count` times, the peer closes, or the
  // time is up; `closed` tells whether the peer closed.
  std::string readUntil(std::string_view needle, int count, std::chrono::milliseconds timeout, bool* closed = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int seen = 0;
      // Counts every occurrence in all bytes read so far on this connection, including those read
      // by earlier calls. The search resumes one byte after each hit.
      for (size_t at = in_.find(needle); at != std::string::npos; at = in_.find(needle, at + 1)) ++seen;
      if (seen >= count) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A timeout or poll error ends the wait without marking the connection closed.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // A read of 0 (orderly close) or an error counts as the peer having closed.
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }
  // True when the peer closes within the time.
  bool waitClosed(std::chrono::milliseconds timeout) {
    bool closed = false;
    // The needle never arrives, so reading lasts until the peer closes or the time is up.
    readUntil("\x01never", 1, timeout, &closed);
    return closed;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool connected_ = false;
  std::string in_;
};

class ServerTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // The socket sits in a "run" folder that does not exist yet, so Listen has to create it.
    socketPath = (dir.path() / "run" / "agent-v2.sock").string();
  }
  // The server is destroyed before the fixture's store, writer and reconciler it refers to.
  void TearDown() override { server.reset(); }

  Status start() {
    // The server shares the fixture's store, reconciler and logger, so rec and sink record what it
    // does.
    server = std::make_unique<Server>(socketPath, *db, &rec, deps.log, clock);
    server->SetAudit(auditWriter.get());
    return server->Listen(stop.get_token());
  }

  unixhttp::Response send(const std::string& method, const std::string& target, const std::string& body = "") {
    unixhttp::Client client(socketPath, unixhttp::Options{.totalTimeout = 10s, .host = "tessal"});
    auto r = client.send({method, target, {}, body});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : unixhttp::Response{};
  }

  std::string socketPath;
  std::stop_source stop;
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, ListensOnPrivateSocketAndServes) {
  ASSERT_TRUE(start().has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat(fs::path(socketPath).parent_path().c_str(), &st), 0);
  // The folder's mode is subject to the umask, while the socket's mode is set with chmod and is
  // not. The lambda reads the umask by setting it and restoring it: a umask of 077 gives 0700, and
  // 022 gives 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  auto health = send("GET", "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(health.body, fmt::format("{{\"ok\":true,\"ts\":{}}}\n", unixSeconds(clock.now())));

  // This process is the agent's own user in its own namespace.
  auto created = send("POST", "/v1/admin/instances", R"({"id":"a","template_id":"t"})");
  EXPECT_EQ(created.status, 200) << created.body;
  // Creating an instance triggers reconciliation exactly once.
  EXPECT_EQ(rec.triggers, 1);
  EXPECT_EQ(send("GET", "/v1/admin/instances").status, 200);
  bool logged = std::ranges::any_of(sink->lines, [&](const std::string& l) {
    return l.find("\"msg\":\"ipc listening\"") != std::string::npos && l.find(socketPath) != std::string::npos;
  });
  EXPECT_TRUE(logged);
}

TEST_F(ServerTest, LeftoversAtTheSocketPath) {
  struct Row {
    const char* name;
    std::function<void(const std::string&)> make;
    bool replaced;
  };
  const Row rows[] = {
      {"socket of a crashed agent",
       [](const std::string& p) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         // Binding creates the socket file, and closing the descriptor leaves the file behind with
         // nobody listening.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       true},
      {"empty directory made for a bind mount", [](const std::string& p) { fs::create_directory(p); }, true},
      {"directory with content", [](const std::string& p) { fs::create_directories(fs::path(p) / "keep"); }, false},
      {"regular file", [](const std::string& p) { std::ofstream(p) << "keep"; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from a freshly made, empty "run" folder.
    fs::remove_all(fs::path(socketPath).parent_path());
    fs::create_directories(fs::path(socketPath).parent_path());
    row.make(socketPath);
    auto listened = start();
    if (row.replaced) {
      ASSERT_TRUE(listened.has_value()) << listened.error().message();
      EXPECT_EQ(send("GET", "/v1/health").status, 200);
    } else {
      // The kept entry stays in place, so the bind fails with an address-in-use error.
      ASSERT_FALSE(listened.has_value());
      EXPECT_EQ(listened.error().message(),
                fmt::format("listen unix: listen unix {}: bind: address already in use", socketPath));
      EXPECT_TRUE(fs::exists(socketPath));
      EXPECT_FALSE(fs::is_socket(socketPath));
    }
    // After a failed Listen the destructor's Shutdown returns at once, because the server never
    // started listening.
    server.reset();
  }
}

TEST_F(ServerTest, ListenFailsWhenTheFolderCannotBeMade) {
  // A regular file named "run" blocks creating the socket's folder.
  std::ofstream(dir.path() / "run") << "a file";
  auto listened = start();
  ASSERT_FALSE(listened.has_value());
  EXPECT_TRUE(listened.error().message().starts_with("mkdir socket dir: ")) << listened.error().message();
}

TEST_F(ServerTest, StopClosesIdleConnectionsAndRemovesTheSocket) {
  ASSERT_TRUE(start().has_value());
  RawConnection idle(socketPath);
  ASSERT_TRUE(idle.connected());
  idle.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.readUntil("}\n", 1, 5s).find("200 OK"), std::string::npos);

  auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  // Shutdown closes idle connections at once instead of waiting out the 5 s grace, which is why
  // the total stays under 4 s.
  EXPECT_TRUE(idle.waitClosed(4s));
  // Shutdown runs on the watcher thread, so the socket file disappears a little after the stop.
  for (int i = 0; i < 400 && fs::exists(socketPath); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(socketPath));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  RawConnection late(socketPath);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, RequestInProgressAtStopIsFinishedThenClosed) {
  ASSERT_TRUE(start().has_value());
  RawConnection c(socketPath);
  const std::string body = R"({"id":"late","template_id":"t"})";
  // Only the first 10 bytes of the body are sent, which leaves the handler waiting to read the
  // rest.
  c.send(fmt::format("POST /v1/admin/instances HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                     body.substr(0, 10)));
  std::this_thread::sleep_for(100ms);  // the handler is now waiting for the rest of the body
  stop.request_stop();
  std::this_thread::sleep_for(100ms);
  // Shutdown waits for requests in progress before it removes the socket file.
  EXPECT_TRUE(fs::exists(socketPath)) << "removed before the request in progress ended";
  c.send(body.substr(10));
  bool closed = false;
  std::string in = c.readUntil("\x01never", 1, 4s, &closed);
  EXPECT_TRUE(in.starts_with("HTTP/1.1 200 OK\r\n")) << in;
  // A reply that finishes during shutdown carries Connection: close, and the server then closes
  // the connection.
  EXPECT_NE(in.find("Connection: close\r\n"), std::string::npos) << in;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(db->GetInstance("late").has_value());
  for (int i = 0; i < 200 && fs::exists(socketPath); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(socketPath));
}

// Headers that never finish do not hold a connection (and its thread) for
// longer than the header time-out.
TEST_F(ServerTest, SlowHeadersAreCutOffAfterTheTimeOut) {
  ASSERT_TRUE(start().has_value());
  RawConnection c(socketPath);
  c.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n");
  auto t0 = std::chrono::steady_clock::now();
  // kHeaderTimeout comes from connection.h. The lower bound allows 500 ms of slack, and the health
  // check afterwards shows that the cut-off did not stall the server.
  EXPECT_TRUE(c.waitClosed(kHeaderTimeout + 3s));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, kHeaderTimeout - 500ms);
  EXPECT_EQ(send("GET", "/v1/health").status, 200);
}

TEST_F(ServerTest, KeepAliveServesRequestsInTurn) {
  ASSERT_TRUE(start().has_value());
  RawConnection c(socketPath);
  // Two pipelined requests in one write are answered in order, and the connection stays open
  // afterwards.
  c.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/nope HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string in = c.readUntil("404 page not found\n", 1, 5s);
  EXPECT_NE(in.find("HTTP/1.1 200 OK"), std::string::npos) << in;
  EXPECT_NE(in.find("HTTP/1.1 404 Not Found"), std::string::npos) << in;
  EXPECT_FALSE(c.waitClosed(200ms));
}

TEST_F(ServerTest, Http10WithConnectionCloseIsAnsweredThenClosed) {
  ASSERT_TRUE(start().has_value());
  RawConnection c(socketPath);
  c.send("GET /v1/admin/instances HTTP/1.0\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  bool closed = false;
  std::string in = c.readUntil("\x01never", 1, 5s, &closed);
  EXPECT_TRUE(closed);
  // The status line repeats the client's HTTP/1.0. The body "[]" is the empty instance list.
  EXPECT_TRUE(in.starts_with("HTTP/1.0 200 OK\r\n")) << in;
  EXPECT_TRUE(in.ends_with("\r\n\r\n[]\n")) << in;
}

TEST_F(ServerTest, LongBodyIsRefusedAndTheReplyStillArrives) {
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(db->UpsertInstance(instance("a")).has_value());
  // 256 << 10 is 262144 padding bytes. The handler reads only up to its body limit, so the cut-off
  // JSON fails to decode, and the client still receives the 400.
  auto r = send("POST", "/v1/admin/instances/a/state", R"({"state":"stopped","pad":")" + std::string(256 << 10, 'x') + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"unexpected EOF\"}\n");
  EXPECT_EQ(db->GetInstance("a")->DesiredState, "installed");
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswerBeforeTheBody) {
  ASSERT_TRUE(start().has_value());
  RawConnection c(socketPath);
  const std::string body = R"({"id":"a","template_id":"t"})";
  c.send(fmt::format("POST /v1/admin/instances HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
                     body.size()));
  std::string in = c.readUntil("\r\n\r\n", 1, 5s);
  // Exactly the interim answer arrives, and nothing more comes before the body is sent.
  EXPECT_EQ(in, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  in = c.readUntil("}\n", 1, 5s);
  EXPECT_NE(in.find("HTTP/1.1 200 OK"), std::string::npos) << in;
  EXPECT_TRUE(db->GetInstance("a").has_value());
}

TEST_F(ServerTest, MalformedRequestIsBadRequest) {
  ASSERT_TRUE(start().has_value());
  RawConnection c(socketPath);
  c.send("NOT HTTP AT ALL\r\n\r\n");
  bool closed = false;
  std::string in = c.readUntil("\x01never", 1, 5s, &closed);
  EXPECT_TRUE(in.starts_with("HTTP/1.1 400 Bad Request\r\n")) << in;
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, ManyClientsAtOnce) {
  ASSERT_TRUE(start().has_value());
  std::vector<std::jthread> clients;
  std::atomic<int> ok{0};
  // 16 threads send 10 requests each, every one with a distinct id, for 160 requests in all. Fewer
  // clients run at once than kMaxConnections, so none should be refused.
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        auto r = send("POST", "/v1/admin/instances", fmt::format(R"({{"id":"i{}-{}","template_id":"t"}})", i, j));
        if (r.status == 200) ++ok;
      }
    });
  }
  // Clearing the vector joins every client thread before the counts are checked.
  clients.clear();
  EXPECT_EQ(ok, 160);
  EXPECT_EQ(db->ListInstances()->size(), 160u);
}

// Every template container can open the socket: a client that takes every
// connection slot and holds it idle neither ends the server nor keeps health
// from answering for longer than the idle bound.
TEST_F(ServerTest, IdleConnectionsAtTheCapTurnOthersAwayOnlyUntilTheyAreClosed) {
  ASSERT_TRUE(start().has_value());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    auto c = std::make_unique<RawConnection>(socketPath);
    ASSERT_TRUE(c->connected());
    // Half idle between keep-alive requests, half never saying anything.
    if (i < kMaxConnections / 2) {
      c->send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
      // Waiting for each answer ensures the server has taken the connection before the next one
      // opens.
      ASSERT_NE(c->readUntil("}\n", 1, 5s).find("HTTP/1.1 200 OK"), std::string::npos);
    }
    held.push_back(std::move(c));
  }
  const auto heldSince = std::chrono::steady_clock::now();

  // This is connection kMaxConnections + 1, so it gets the prebuilt 503 and is closed without
  // being served.
  RawConnection over(socketPath);
  bool closed = false;
  std::string in = over.readUntil("\x01never", 1, 5s, &closed);
  EXPECT_TRUE(in.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << in;
  EXPECT_NE(in.find("Content-Type: application/json\r\n"), std::string::npos) << in;
  EXPECT_TRUE(in.ends_with("\r\n\r\n{\"error\":\"local API busy: too many connections\"}\n")) << in;
  EXPECT_TRUE(closed);

  bool answered = false;
  // Retries until held connections reach the idle timeout and free their slots. The deadline is
  // measured from when the last connection was taken.
  while (!answered && std::chrono::steady_clock::now() < heldSince + kIdleTimeout + 5s) {
    unixhttp::Client client(socketPath, unixhttp::Options{.totalTimeout = 2s, .host = "tessal"});
    auto r = client.send({"GET", "/v1/health", {}, ""});
    answered = r && r->status == 200;
    if (!answered) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(answered) << "health did not answer within the idle bound";
  // By this time the server has closed every held connection, whether it was idle or silent.
  for (auto& c : held) EXPECT_TRUE(c->waitClosed(2s));
}

// Running out of descriptors pauses accepting instead of spinning or ending
// the service; a connection that cannot be given its own descriptors is
// turned away, and serving resumes once descriptors are free.
TEST_F(ServerTest, OutOfDescriptorsPausesAcceptingAndRecovers) {
  ASSERT_TRUE(start().has_value());
  // Both sockets are created now, while descriptors are free. Connecting later then needs no new
  // client-side descriptor.
  RawConnection starved(socketPath, false);
  RawConnection later(socketPath, false);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const size_t open = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  ASSERT_LT(open, 200u);
  rlimit low = old;
  // The soft limit is capped at 256, so filling the table takes at most a few hundred opens. The
  // earlier assertion keeps the current usage below that cap.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> spare;
  // Opens /dev/null until open fails. EMFILE confirms that the process, server threads included,
  // has no descriptors left.
  for (int fd; spare.size() < low.rlim_cur && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spare.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  // The connection waits in the listen backlog, because each accept fails for lack of descriptors.
  ASSERT_TRUE(starved.connect());  // pending: the server cannot accept it
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  // RUSAGE_SELF counts every thread in the process. With the accept loop sleeping kAcceptBackoff
  // between tries, one second should cost far less than 250 ms of CPU.
  EXPECT_LT(cpu(after) - cpu(before), 250ms) << "the accept loop spins";

  // One descriptor free: enough to accept, not to serve.
  ::close(spare.back());
  spare.pop_back();
  bool closed = false;
  // The accept succeeds, but building the Connection fails, so startConnection answers 503 on the
  // accepted descriptor and closes it.
  std::string in = starved.readUntil("\x01never", 1, 5s, &closed);
  EXPECT_TRUE(in.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << in;
  EXPECT_TRUE(closed);

  for (int fd : spare) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // With the limit restored, the next connection is accepted and served normally.
  ASSERT_TRUE(later.connect());
  later.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(later.readUntil("}\n", 1, 5s).find("HTTP/1.1 200 OK"), std::string::npos);

  server.reset();  // every thread that logs has ended
  auto pauses = std::ranges::count_if(sink->lines, [](const std::string& l) {
    return l.find("\"msg\":\"ipc accept: out of resources, pausing\"") != std::string::npos;
  });
  // The warning is logged only when a spell of shortage begins. The refused connection keeps the
  // spell going, and only a connection that is started successfully ends it.
  EXPECT_EQ(pauses, 1) << "one warning per spell of shortage";
}

}  // namespace
}  // namespace tessal::ipc
