#include "common/httpclient.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/support/program_runner.h"
#include "common/test_http_server.h"

namespace tessal::httpclient {
namespace {

using namespace std::chrono_literals;
using tessal::testing::httpAnswer;
using tessal::testing::TestHttpServer;
using tessal::testsupport::runProgram;
using tessal::testsupport::TempDir;

TEST(ParseUrl, SplitsAbsoluteUrls) {
  struct Row {
    const char* name;
    const char* input;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
    const char* authority;
  };
  const Row rows[] = {
      {"https default port", "https://cloud.example/auth", "https", "cloud.example", "443", "/auth", "cloud.example"},
      {"http default port", "http://cloud.example", "http", "cloud.example", "80", "/", "cloud.example"},
      {"explicit port and query", "http://127.0.0.1:8080/a/b?x=1#frag", "http", "127.0.0.1", "8080", "/a/b?x=1",
       "127.0.0.1:8080"},
      {"bracketed ipv6", "http://[::1]:9/p", "http", "::1", "9", "/p", "[::1]:9"},
      {"scheme case folded", "HTTPS://Host.Example", "https", "Host.Example", "443", "/", "Host.Example"},
      {"user info dropped", "https://u:p@host/x", "https", "host", "443", "/x", "host"},
      {"query without path", "https://host?q", "https", "host", "443", "/?q", "host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto url = parseUrl(row.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, row.scheme);
    EXPECT_EQ(url->host, row.host);
    EXPECT_EQ(url->port, row.port);
    EXPECT_EQ(url->target, row.target);
    EXPECT_EQ(url->authority, row.authority);
  }
}

TEST(ParseUrl, RefusesMalformedUrls) {
  struct Row {
    const char* name;
    std::string input;
    const char* want;
  };
  const Row rows[] = {
      {"no scheme", "://host", "parse \"://host\": missing protocol scheme"},
      {"letters in port", "http://host:8o/", "parse \"http://host:8o/\": invalid port \":8o\" after host"},
      {"control character", std::string("http://host/\n"), "net/url: invalid control character in URL"},
      {"open bracket", "http://[::1/", "missing ']' in host"},
      {"user information is not echoed", "https://u:s3cret@host:8o/",
       "parse \"https://REDACTED@host:8o/\": invalid port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto url = parseUrl(row.input);
    ASSERT_FALSE(url.has_value());
    EXPECT_NE(url.error().message().find(row.want), std::string::npos) << url.error().message();
  }
}

TEST(RedactUserinfo, HidesUserAndPasswordOnly) {
  struct Row {
    const char* input;
    const char* want;
  };
  const Row rows[] = {
      {"https://user:pass@cloud.localhost/base", "https://REDACTED@cloud.localhost/base"},
      {"https://user@cloud.localhost", "https://REDACTED@cloud.localhost"},
      {"https://a@b:c@cloud.localhost:8443?x=1", "https://REDACTED@cloud.localhost:8443?x=1"},
      {"https://cloud.localhost/path@x?to=a@b", "https://cloud.localhost/path@x?to=a@b"},
      {"not a url with @", "not a url with @"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(redactUserinfo(row.input), row.want);
  }
}

TEST(SafeForCredentials, HttpsOrLoopbackOnly) {
  struct Row {
    const char* url;
    bool want;
  };
  const Row rows[] = {
      {"https://cloud.example", true},        {"http://localhost:8080/", true},
      {"http://LOCALHOST", true},             {"http://127.0.0.1:1", true},
      {"http://[::1]:9", true},               {"http://cloud.example", false},
      {"http://127.0.0.2", false},            {"http://localhost.evil.example", false},
      {"ws://cloud.example", false},          {"http://[::ffff:127.0.0.1]", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    auto url = parseUrl(row.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(safeForCredentials(*url), row.want);
  }
}

TEST(Send, PostsAndReadsTheAnswer) {
  TestHttpServer server([](const auto&) { return httpAnswer(201, R"({"ok":true})"); });
  auto res = send({"POST", server.url() + "/auth/x?y=1", {{"Content-Type", "application/json"}, {"User-Agent", "t/1"}},
                   R"({"a":1})"});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"({"ok":true})");
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_FALSE(res->bodyError);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/auth/x?y=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_EQ(seen[0].header("User-Agent"), "t/1");
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
}

TEST(Send, BodyReadStopsAtTheLimit) {
  TestHttpServer server([](const auto&) { return httpAnswer(200, std::string(5000, 'x'), "text/plain"); });
  Options opts;
  opts.maxBodyBytes = 64;
  auto res = send({"GET", server.url() + "/", {}, ""}, opts);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, std::string(64, 'x'));
}

TEST(Send, BodySinkTakesA2xxBodyWholeAndCanRefuseIt) {
  const std::string big(3 << 20, 'y');
  TestHttpServer server([&](const tessal::testing::RecordedRequest& r) {
    return r.target == "/missing" ? httpAnswer(404, "no such file", "text/plain") : httpAnswer(200, big, "text/plain");
  });
  std::string taken;
  Options opts;
  opts.maxBodyBytes = 64;
  opts.bodySink = [&](std::string_view piece) -> Status {
    taken += piece;
    return {};
  };
  auto res = send({"GET", server.url() + "/file", {}, ""}, opts);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(taken.size(), big.size());
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->bodyError);

  // Another status keeps its body as usual (for the error text).
  taken.clear();
  res = send({"GET", server.url() + "/missing", {}, ""}, opts);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "no such file");
  EXPECT_EQ(taken, "");

  opts.bodySink = [](std::string_view) -> Status { return fail("write /x: no space left on device"); };
  res = send({"GET", server.url() + "/file", {}, ""}, opts);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->bodyError, "write /x: no space left on device");
}

TEST(Send, CutOffBodyKeepsWhatWasRead) {
  TestHttpServer server([](const auto&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"); });
  auto res = send({"GET", server.url() + "/", {}, ""});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "partial");
  ASSERT_TRUE(res->bodyError);
  EXPECT_EQ(*res->bodyError, "unexpected EOF");
}

TEST(Send, TransportFailuresReadLikeGo) {
  // A port that nobody listens on: bind one, then let it go.
  std::string closedUrl;
  {
    TestHttpServer gone([](const auto&) { return std::string(); });
    closedUrl = gone.url();
  }
  TestHttpServer garbage([](const auto&) { return std::string("not http at all\r\n\r\n"); });
  TestHttpServer silent([](const auto&) { return std::string(); });
  struct Row {
    const char* name;
    Request request;
    std::string want;
  };
  const Row rows[] = {
      {"refused", {"POST", closedUrl + "/a", {}, ""},
       fmt::format("Post \"{}/a\": dial tcp {}: connect: connection refused", closedUrl, closedUrl.substr(7))},
      {"unsupported scheme", {"GET", "ftp://127.0.0.1/", {}, ""},
       "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"no host", {"GET", "http:///x", {}, ""}, "Get \"http:///x\": http: no Host in request URL"},
      {"user information redacted", {"POST", "http://u:s3cret@" + closedUrl.substr(7) + "/a", {}, ""},
       fmt::format("Post \"http://REDACTED@{}/a\": dial tcp", closedUrl.substr(7))},
      {"closed without answer", {"GET", silent.url() + "/", {}, ""}, "EOF"},
      {"not http", {"GET", garbage.url() + "/", {}, ""}, "bad version"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = send(row.request);
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().message().find(row.want), std::string::npos) << res.error().message();
  }
}

TEST(Send, TimeoutAndStopEndTheExchange) {
  TestHttpServer slow([](const auto&) {
    std::this_thread::sleep_for(800ms);
    return httpAnswer(200, "{}");
  });
  Options opts;
  opts.timeout = 150ms;
  auto started = std::chrono::steady_clock::now();
  auto timedOut = send({"GET", slow.url() + "/", {}, ""}, opts);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_NE(timedOut.error().message().find("context deadline exceeded"), std::string::npos)
      << timedOut.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 700ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto stopped = send({"GET", slow.url() + "/", {}, ""}, {}, stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), fmt::format("Get \"{}/\": context canceled", slow.url()));
}

// The real OpenSSL server with a throwaway certificate.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& dir, const std::string& san) {
    cert_ = dir / "cert.pem";
    auto key = dir / "key.pem";
    auto made = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key.string(), "-out", cert_.string(), "-days", "1", "-subj",
                            "/CN=tls.test", "-addext", "subjectAltName=" + san},
                           dir);
    EXPECT_EQ(made.status, 0) << made.err;
    auto out = dir / "s_server.out";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen("/dev/null", "w", stderr)) ::_exit(126);
      ::execlp("openssl", "openssl", "s_server", "-cert", cert_.c_str(), "-key", key.c_str(), "-accept",
               "127.0.0.1:0", "-www", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      std::this_thread::sleep_for(30ms);
      std::string text = tessal::testsupport::readText(out);
      if (auto at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
        auto end = text.find('\n', at);
        if (end != std::string::npos) port_ = text.substr(at + 17, end - at - 17);
      }
    }
    EXPECT_FALSE(port_.empty()) << "openssl s_server did not report its port";
  }
  ~TlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::filesystem::path& cert() const { return cert_; }
  std::string url(const std::string& host) const { return "https://" + host + ":" + port_ + "/"; }

 private:
  std::filesystem::path cert_;
  pid_t pid_ = -1;
  std::string port_;
};

// Points OpenSSL's default trust store at one file for one test.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::filesystem::path& file) { ::setenv("SSL_CERT_FILE", file.c_str(), 1); }
  ~ScopedCertFile() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST(Send, TlsVerifiesTheCertificateAndTheName) {
  TempDir dir;
  TlsServer server(dir.path(), "DNS:localhost,IP:127.0.0.1");

  auto untrusted = send({"GET", server.url("localhost"), {}, ""});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();

  ScopedCertFile trust(server.cert());
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto res = send({"GET", server.url(host), {}, ""});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
}

TEST(Send, TlsRefusesACertificateForAnotherName) {
  TempDir dir;
  TlsServer server(dir.path(), "DNS:other.localhost");
  ScopedCertFile trust(server.cert());
  auto res = send({"GET", server.url("localhost"), {}, ""});
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("certificate verify failed"), std::string::npos) << res.error().message();
}

}  // namespace
}  // namespace tessal::httpclient
