// tunseal as a program: key pairs checked with wg(8), the UAPI relay
// against a socket played by the test.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "macapp/Sources/HelperKit/unix_socket.h"
#include "tests/support/program_runner.h"

namespace {

namespace tt = tessal::testsupport;

// Decodes 64 hex digits into the standard base64 that wg uses for keys; input that is not exactly
// 32 bytes gives an empty string.
std::string base64OfHex(const std::string& hex) {
  unsigned char bin[32];
  size_t len = 0;
  if (sodium_hex2bin(bin, sizeof bin, hex.data(), hex.size(), nullptr, &len, nullptr) != 0 || len != 32) return "";
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, bin, 32, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// Runs the program twice; each line must hold two clamped hex keys that wg pubkey confirms as a
// pair, unlike the run before.
TEST(TunsealKeygen, KeyPairsAreClampedFreshAndAgreeWithWg) {
  tt::TempDir dir;
  const std::regex line("([0-9a-f]{64}) ([0-9a-f]{64})\n");
  std::string first;
  for (int i = 0; i < 2; ++i) {
    auto run = tt::runProgram({TUNSEAL_BIN}, dir.path());
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out, m, line)) << run.out;
    std::string priv = m[1], pub = m[2];
    // Byte 0 is the first two digits and byte 31 the last two, so clamping is checked on both
    // ends.
    EXPECT_EQ(std::stoi(priv.substr(0, 2), nullptr, 16) % 8, 0);
    int last = std::stoi(priv.substr(62, 2), nullptr, 16);
    EXPECT_GE(last, 0x40);
    EXPECT_LE(last, 0x7f);

    tt::writeText(dir.path() / "priv", base64OfHex(priv) + "\n");
    // The key reaches wg pubkey on standard input, its file path passed to sh as $0.
    auto wg = tt::runProgram({"sh", "-c", "wg pubkey < \"$0\"", (dir.path() / "priv").string()}, dir.path());
    ASSERT_EQ(wg.status, 0) << wg.err;
    EXPECT_EQ(wg.out, base64OfHex(pub) + "\n");

    // On the first pass `first` is empty, so only the second run tests freshness.
    EXPECT_NE(run.out, first);
    first = run.out;
  }
}

// Only the exact word uapi plus a path relays; a bare uapi, other spellings, other words, an empty
// argument or none all generate keys.
TEST(TunsealKeygen, AnythingButUapiWithAPathPrintsAKeyPair) {
  tt::TempDir dir;
  const std::vector<std::vector<std::string>> rows = {
      {}, {"uapi"}, {"UAPI", "/tmp/x.sock"}, {"Uapi", "/tmp/x.sock"}, {"keys"}, {""}};
  for (const auto& args : rows) {
    std::vector<std::string> argv = {TUNSEAL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    auto run = tt::runProgram(argv, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::regex_match(run.out, std::regex("[0-9a-f]{64} [0-9a-f]{64}\n"))) << run.out;
  }
}

// A UAPI server for one connection: reads to end of stream (so only a
// half-close lets it answer), then sends `answer` and closes.
class OneShotSocket {
 public:
  // Listening starts before the constructor returns, so the program can connect at once; on setup
  // failure the test fails, no thread runs and received() stays empty.
  OneShotSocket(const std::string& path, std::string answer) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = tessal::helperkit::makeAddr(path);
    if (fd_ < 0 || !addr || ::bind(fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(fd_, 1) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    thread_ = std::thread([this, answer = std::move(answer)] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      // Ends only at end of stream, so without the relay's half-close both sides would wait.
      for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) received_.append(buf, static_cast<size_t>(n));
      (void)tessal::helperkit::writeAll(conn, answer);
      ::close(conn);
    });
  }
  ~OneShotSocket() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Joins first, so the whole request is in and the thread no longer writes received_.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

TEST(TunsealUapi, RelaysRequestAndAnswerUnchanged) {
  tt::TempDir dir;
  struct Row {
    const char* name;
    std::string request;
  };
  // With empty input the relay reads end of file at once and must still half-close for the server
  // to answer.
  const Row rows[] = {{"query", "get=1\n\n"}, {"empty input still half-closes", ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's socket file is unlinked first, since bind fails on an existing path.
    std::string sock = (dir.path() / "wg.sock").string();
    ::unlink(sock.c_str());
    OneShotSocket server(sock, "last_handshake_time_sec=0\nerrno=0\n\n");
    tt::writeText(dir.path() / "in", row.request);
    // sh supplies the request file as standard input; the extra arguments show only the first two
    // count.
    auto run = tt::runProgram({"sh", "-c", "exec \"$0\" uapi \"$1\" extra ignored < \"$2\"", TUNSEAL_BIN, sock,
                               (dir.path() / "in").string()},
                              dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "last_handshake_time_sec=0\nerrno=0\n\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(server.received(), row.request);
  }
}

TEST(TunsealUapi, UnreachableSocketFailsWithDialMessage) {
  tt::TempDir dir;
  std::string sock = (dir.path() / "missing.sock").string();
  auto run = tt::runProgram({TUNSEAL_BIN, "uapi", sock}, dir.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Nothing listens at the path, so connect fails; the error line names the path twice, as
  // relayUapi formats it.
  EXPECT_EQ(run.err, "uapi dial " + sock + ": dial unix " + sock + ": connect: no such file or directory\n");
}

}  // namespace
