/*
 * Tests unixHttpExchange and statusOfHeader against real unix sockets in temporary directories.
 * ScriptedUnixServer replays one fixed answer and records the requests it gets. FeedingUnixServer
 * runs a given feed on its own thread to make endless or slow answers. Its destructor wakes a
 * pausing feed and unblocks accept so the thread can be joined. show flattens each result into one
 * string, so a single comparison checks the failure kind, or the status and body together.
 */
#include "Stack/unix_http_exchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/unique_fd.h"
#include "macapp/Sources/HelperKit/unix_socket.h"
#include "tests/support/eventually.h"
#include "tests/support/app/scripted_unix_server.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedUnixServer;

// Two option sets, one sending Content-Length: 0 and one not, to cover both request forms.
const UnixHttpOptions kAgentLike{.timeout = 5s, .deadline = 30s, .contentLengthZero = true};
const UnixHttpOptions kDockerLike{.timeout = 5s, .deadline = 15s};

std::string show(const std::expected<UnixHttpAnswer, UnixHttpFailure>& got) {
  if (!got) {
    switch (got.error()) {
      case UnixHttpFailure::unreachable: return "unreachable";
      case UnixHttpFailure::noHeaderEnd: return "no header end";
      case UnixHttpFailure::tooLarge: return "too large";
    }
  }
  // "no status" stands for an absent status, so a missing status and a body still compare as one
  // string.
  return (got->status ? std::to_string(*got->status) : "no status") + " [" + got->body + "]";
}

TEST(UnixHttpExchangeTest, RequestTextCarriesContentLengthOnlyWhenAsked) {
  testsupport::TempDir dir;
  ScriptedUnixServer server((dir.path() / "s").string(), "HTTP/1.0 200 OK\r\n\r\n");
  // The path, with its %2F and query, must reach the request verbatim.
  ASSERT_TRUE(unixHttpExchange(server.path(), "DELETE", "/v1/x%2Fy?hard=1", kAgentLike));
  ASSERT_TRUE(unixHttpExchange(server.path(), "GET", "/info", kDockerLike));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0],
            "DELETE /v1/x%2Fy?hard=1 HTTP/1.0\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /info HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

TEST(UnixHttpExchangeTest, AnswersSplitAtTheFirstHeaderEnd) {
  // 40000 bytes is more than two 16384-byte reads.
  const std::string big(40000, 'x');  // more than one read's worth
  struct Row {
    const char* name;
    std::string answer;
    std::string want;
  } rows[] = {
      {"plain", "HTTP/1.0 200 OK\r\nContent-Type: a\r\n\r\n{\"a\":1}", "200 [{\"a\":1}]"},
      {"body keeps later blank lines", "HTTP/1.0 404 Not Found\r\n\r\nx\r\n\r\ny", "404 [x\r\n\r\ny]"},
      {"chunked body taken raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "200 [2\r\nab\r\n0\r\n\r\n]"},
      {"content length ignored", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nabc", "200 [abc]"},
      {"large body read whole", "HTTP/1.0 200 OK\r\n\r\n" + big, "200 [" + big + "]"},
      {"status without number", "HTTP/1.0 OK\r\n\r\nbody", "no status [body]"},
      {"status line of one token", "HTTP/1.0\r\n\r\nbody", "no status [body]"},
      {"spaces collapse", "HTTP/1.0   201   Created\r\n\r\n", "201 []"},
      {"empty lines before the status line", "\r\n\r\nHTTP/1.0 200 OK\r\n\r\nb", "no status [HTTP/1.0 200 OK\r\n\r\nb]"},
      {"header not UTF-8", "HTTP/1.0 200 \xff\r\n\r\nb", "no status [b]"},
      {"number with trailing letters", "HTTP/1.0 200x OK\r\n\r\n", "no status []"},
      {"no header end", "HTTP/1.0 200 OK\r\nContent-Type: a\r\n", "no header end"},
      {"empty answer", "", "no header end"},
  };
  testsupport::TempDir dir;
  // In the row with empty lines before the status line, the first CR LF CR LF is at the very
  // start, so the header is empty and the rest is body.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh server on the same path; the previous one is destroyed at the end of
    // its iteration.
    ScriptedUnixServer server((dir.path() / "s").string(), row.answer);
    EXPECT_EQ(show(unixHttpExchange(server.path(), "GET", "/", kAgentLike)), row.want);
  }
}

TEST(UnixHttpExchangeTest, StatusOfHeader) {
  struct Row {
    const char* header;
    std::optional<int> want;
  } rows[] = {
      {"HTTP/1.0 200 OK", 200},   {"HTTP/1.0 +204", 204},      {"HTTP/1.0 -1 x", -1},
      {"HTTP/1.0 +-1", std::nullopt}, {"HTTP/1.0 99999999999", std::nullopt}, {"\r\nHTTP/1.0 500\r\nA: b", 500},
      {"", std::nullopt},
  };
  // "+-1" is not a number, and 99999999999 does not fit an int, so both give none.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.header);
    EXPECT_EQ(statusOfHeader(row.header), row.want);
  }
}

// A peer that answers one connection through `feed`, which writes until it
// is done, a write fails or the server is going (pause returns false).
class FeedingUnixServer {
 public:
  using Feed = std::function<void(int fd, FeedingUnixServer& server)>;

  // Aborts on any setup failure, since no test here can run without the listener.
  FeedingUnixServer(std::string path, Feed feed) : path_(std::move(path)), feed_(std::move(feed)) {
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = helperkit::makeAddr(path_);
    if (!listen_ || !addr || ::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(listen_.get(), 4) != 0) {
      std::abort();
    }
    // The thread starts only after listen, so a client connecting after construction is queued.
    thread_ = std::thread([this] { serve(); });
  }
  ~FeedingUnixServer() {
    {
      std::lock_guard hold(mu_);
      // stopping_ is set under mu_ so a pause between its predicate check and its wait cannot miss
      // the notify.
      stopping_ = true;
    }
    // The notify ends a pause; the shutdown after it makes an accept4 still blocked return, so
    // serve ends and join returns.
    wake_.notify_all();
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& path() const { return path_; }

  // Waits for d, or less when the server is going; false then.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock hold(mu_);
    // With a predicate, wait_for returns true when stopping_ is set, so pause returns false then;
    // true means the full d passed.
    return !wake_.wait_for(hold, d, [this] { return stopping_; });
  }

 private:
  void serve() {
    // Accepts a single connection; the thread then ends.
    UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    // Reads once, up to 4096 bytes, to take the request before feeding; its content is not
    // checked.
    char request[4096];
    (void)::read(conn.get(), request, sizeof request);
    feed_(conn.get(), *this);
  }

  std::string path_;
  Feed feed_;
  UniqueFd listen_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// A peer that keeps sending is cut at the cap; one that sends a byte a
// second is cut at the deadline, though no single read waits long. The
// endless one's deadline is out of play: on a busy machine it could end the
// read before the cap does.
TEST(UnixHttpExchangeTest, EndlessAndTricklingAnswersEndAtTheirBounds) {
  testsupport::TempDir dir;
  struct Row {
    const char* name;
    FeedingUnixServer::Feed feed;
    UnixHttpOptions options;
    std::string want;
  } rows[] = {
      // Four times the cap, then the connection stays open.
      {"endless",
       [](int fd, FeedingUnixServer& server) {
         // 64 KiB chunks: four times the 16 MiB cap is 1024 writes.
         const std::string chunk(65536, 'x');
         for (size_t sent = 0; sent < 4 * kUnixHttpAnswerCap; sent += chunk.size()) {
           if (!helperkit::writeAll(fd, chunk)) return;
         }
         // Holds the connection open until the server is going, so only the cap can end the
         // client's read.
         while (server.pause(1s)) {
         }
       },
       {.timeout = 5s, .deadline = 1h},
       "too large"},
      {"a byte a second",
       [](int fd, FeedingUnixServer& server) {
         if (!helperkit::writeAll(fd, "HTTP/1.0 200 OK\r\n\r\n")) return;
         // One byte, then one second's pause: within a 2.5 s deadline the client sees bytes at
         // about 0, 1 and 2 s.
         while (helperkit::writeAll(fd, "x") && server.pause(1s)) {
         }
       },
       {.timeout = 5s, .deadline = 2500ms},
       "200 [xx"},
  };
  for (auto& row : rows) {
    const UnixHttpOptions& options = row.options;
    SCOPED_TRACE(row.name);
    // Kept in an optional so the server can be destroyed before get, releasing an exchange that is
    // still blocked.
    std::optional<FeedingUnixServer> server(std::in_place, (dir.path() / row.name).string(), row.feed);
    const auto start = std::chrono::steady_clock::now();
    // std::launch::async puts the blocking exchange on its own thread, so the wait below can time
    // out.
    auto exchange = std::async(std::launch::async, [&] { return unixHttpExchange(server->path(), "GET", "/", options); });
    // Without its bounds the exchange goes on; the server's end releases it.
    bool ended = exchange.wait_for(testsupport::scaled(10s)) == std::future_status::ready;
    // The reset comes before get, so a hung exchange is freed by the server's end instead of
    // blocking the test.
    server.reset();
    EXPECT_TRUE(ended);
    auto got = exchange.get();
    // A prefix compare, so "200 [xx" passes whatever further bytes arrived before the deadline.
    EXPECT_EQ(show(got).substr(0, row.want.size()), row.want);
    if (got) {
      // At most three bytes: those sent at 0, 1 and 2 s.
      EXPECT_LE(got->body.size(), 3u) << got->body;  // what 2.5 s bring
      // Only a successful result ran to the deadline; "too large" ended at the cap.
      EXPECT_GE(std::chrono::steady_clock::now() - start, options.deadline);
    }
  }
}

// A socket file nobody listens on: bound, then closed.
void staleSocket(const std::string& path) {
  // Bound but never listening, so a connect to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  auto addr = helperkit::makeAddr(path);
  ASSERT_TRUE(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ::close(fd);
}

TEST(UnixHttpExchangeTest, NoPeerIsUnreachable) {
  testsupport::TempDir dir;
  std::string stale = (dir.path() / "stale").string();
  staleSocket(stale);
  EXPECT_EQ(show(unixHttpExchange(stale, "GET", "/", kDockerLike)), "unreachable");
  // A path with no file at all is also unreachable.
  EXPECT_EQ(show(unixHttpExchange((dir.path() / "missing").string(), "GET", "/", kDockerLike)), "unreachable");
}

// A listening socket reachable under a path of the given length (moved
// there after binding, since bind itself cannot take a long path).
TEST(UnixHttpExchangeTest, PathsOver103BytesAreRefusedBeforeConnecting) {
  testsupport::TempDir dir;
  // 103 is the longest accepted length; 104 is refused.
  for (size_t length : {103u, 104u}) {
    SCOPED_TRACE(length);
    ScriptedUnixServer server((dir.path() / "s").string(), "HTTP/1.0 200 OK\r\n\r\nok");
    std::string prefix = (dir.path() / "").string();
    // The prefix must be shorter than the length, so the padding is at least one byte.
    ASSERT_LT(prefix.size(), length);
    std::string longPath = prefix + std::string(length - prefix.size(), 'p');
    // The socket is moved to the long path after binding, so a client can only reach it by that
    // path.
    std::filesystem::rename(server.path(), longPath);
    EXPECT_EQ(show(unixHttpExchange(longPath, "GET", "/", kDockerLike)), length == 103 ? "200 [ok]" : "unreachable");
    // No request for 104 bytes shows it was refused before connecting.
    EXPECT_EQ(server.requests().size(), length == 103 ? 1u : 0u);
    // Removed before the next length is tried.
    std::filesystem::remove(longPath);
  }
}

}  // namespace
}  // namespace tessal::app
