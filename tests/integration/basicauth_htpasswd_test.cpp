// Our bcrypt hashes against Apache's htpasswd: it must accept them as the
// right password (and refuse a wrong one), and its own bcrypt hashes must
// pass our stored-hash check.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/internal/basicauth/credentials.h"
#include "agent/internal/basicauth/password_hash.h"

extern char** environ;

namespace tessal::basicauth {
namespace {

struct Outcome {
  int exitStatus = -1;
  std::string out;
};

// Runs argv (found on PATH) and captures its standard output; standard error
// goes to the test's own, so htpasswd's complaints show on failure.
Outcome run(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  Outcome outcome;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) outcome.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  }
  ::close(pipeFds[0]);
  return outcome;
}

class HtpasswdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("htpasswd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string writeFile(const std::string& user, const std::string& hash) {
    const auto path = dir_ / "htpasswd";
    std::ofstream(path, std::ios::trunc) << user << ':' << hash << '\n';
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(HtpasswdTest, VerifiesOurHashes) {
  struct Row {
    const char* name;
    std::string password;
    std::string wrong;
  };
  const Row rows[] = {
      {"ascii", "correct horse", "correct hors"},
      {"json and shell characters", "p<a>&\"'$x:y", "p<a>&\"'$x:z"},
      {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA8"},
      {"72 bytes, last byte decides", std::string(71, 'p') + "a", std::string(71, 'p') + "b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(ValidateCredentials("admin", row.password).has_value());
    auto hash = Hash(row.password);
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_TRUE(ValidHash(*hash)) << *hash;
    const std::string file = writeFile("admin", *hash);
    EXPECT_EQ(run({"htpasswd", "-vb", file, "admin", row.password}).exitStatus, 0);
    EXPECT_NE(run({"htpasswd", "-vb", file, "admin", row.wrong}).exitStatus, 0);
  }
}

TEST_F(HtpasswdTest, ItsBcryptHashesPassValidHash) {
  for (const char* cost : {"5", "10"}) {
    SCOPED_TRACE(cost);
    Outcome made = run({"htpasswd", "-nbB", "-C", cost, "admin", "correct horse"});
    ASSERT_EQ(made.exitStatus, 0);
    const auto colon = made.out.find(':');
    ASSERT_NE(colon, std::string::npos) << made.out;
    // One line "admin:<hash>", followed by a blank line.
    std::string hash = made.out.substr(colon + 1, made.out.find('\n') - colon - 1);
    EXPECT_EQ(hash.substr(0, 4), "$2y$");
    EXPECT_TRUE(ValidHash(hash)) << hash;
    EXPECT_FALSE(ValidHash(hash + "\n"));
  }
}

}  // namespace
}  // namespace tessal::basicauth
