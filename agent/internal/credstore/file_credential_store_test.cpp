/*
 * Exercises FileCredentialStore against a real temporary folder: reading without creating
 * anything, creating one private key and reusing it, several processes racing to create it,
 * refusing bad keys or folders without touching them, and choosing the default folder from the
 * environment. Each test gets a fresh root from SetUp, and TearDown removes it, so no key outlives
 * a test. The helpers read a path's permission bits and raw bytes, so the tests check what
 * actually ended up on disk.
 */
#include "agent/internal/credstore/file_credential_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace tessal::credstore {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class FileCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "credstore-test-XXXXXX").string();
    root = ::mkdtemp(templ.data());
    // The key folder sits two levels below the fresh root and does not exist yet, so creating a
    // key must also make its missing parents.
    dir = root / "nested" / "tessal-credentials";
  }
  void TearDown() override { fs::remove_all(root); }

  static unsigned mode(const fs::path& p) {
    struct stat st{};
    // lstat rather than stat, so a key path that is a symlink reports the link's own mode instead
    // of its target's.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root;
  fs::path dir;
};

TEST_F(FileCredentialStoreTest, ReadingFindsNoKeyAndCreatesNothing) {
  FileCredentialStore creds(dir);
  auto none = creds.getSealingKey();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // The failed lookup leaves no folder behind. The second lookup shows that an existing empty
  // folder of mode 0700 also gives no key rather than an error.
  EXPECT_FALSE(fs::exists(dir));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  none = creds.getSealingKey();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(creds.location(), (dir / "store.key").string());
}

TEST_F(FileCredentialStoreTest, CreatesPrivateKeyOnceAndKeepsReturningIt) {
  FileCredentialStore creds(dir);
  auto first = creds.createSealingKey();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(creds.keyPath()), 0600u);
  EXPECT_EQ(bytes(creds.keyPath()), std::string(first->begin(), first->end()));
  EXPECT_NE(*first, SealingKey{});
  EXPECT_EQ(FileCredentialStore(dir).getSealingKey().value(), *first);
  // A second store on the same folder gets the stored key back from create as well as from get.
  // The folder then holds only store.key, so no temporary candidate file is left behind.
  EXPECT_EQ(FileCredentialStore(dir).createSealingKey().value(), *first);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileCredentialStoreTest, ProcessesStartingTogetherAgreeOnOneKey) {
  constexpr int kProcs = 8;
  int go[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child: read returns end of file only once every copy of the go pipe's write end is
    // closed, so all children are released together when the parent closes its end. A failed child
    // still writes a zeroed key so the parent gets its 8 records, and it exits 1.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // all start when the parent closes the pipe
      auto key = FileCredentialStore(dir).createSealingKey();
      SealingKey out{};
      if (key) out = *key;
      (void)::write(results[1], out.data(), out.size());
      ::_exit(key ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(results[1]);
  std::set<SealingKey> keys;
  for (int i = 0; i < kProcs; ++i) {
    SealingKey key{};
    size_t got = 0;
    // A read may return fewer bytes than asked, so each key is gathered until all its bytes are
    // in. A read of 0 means every writer closed before all keys arrived.
    while (got < key.size()) {
      ssize_t n = ::read(results[0], key.data() + got, key.size() - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    keys.insert(key);
  }
  ::close(results[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One distinct key across 8 processes means each loser of the race read the winner's file
  // instead of keeping its own candidate.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(FileCredentialStore(dir).getSealingKey().value(), *keys.begin());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(FileCredentialStoreTest, RefusesAndNeverReplacesABadKeyOrFolder) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& key)> setup;
    std::string want;
  };
  // Each row damages the key or its folder in one way. want is a piece of the error that
  // getSealingKey and createSealingKey must both return.
  std::vector<Row> table = {
      {"short key file",
       [](const fs::path& key) {
         std::ofstream(key, std::ios::binary) << "too short";
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
       },
       "holds 9 bytes; want 32"},
      {"key readable by others",
       [](const fs::path& key) {
         std::ofstream(key, std::ios::binary) << std::string(32, 'k');
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       },
       "has mode 0604; want 0600"},
      {"key is a symlink",
       [](const fs::path& key) { fs::create_symlink("/etc/hostname", key); },
       "open " },
      {"folder open to others",
       [](const fs::path& key) { fs::permissions(key.parent_path(), fs::perms::others_exec, fs::perm_options::add); },
       "is open to other users (mode 0701); want 0700"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Every row starts from a fresh folder of mode 0700, so one row's damage cannot leak into the
    // next.
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    FileCredentialStore creds(dir);
    row.setup(creds.keyPath());
    // A symlink's bytes are not read, since that would read its target. The row instead checks
    // afterwards that the link is still in place.
    const bool wasLink = fs::is_symlink(creds.keyPath());
    const std::string before = wasLink ? "" : bytes(creds.keyPath());
    auto key = creds.getSealingKey();
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().message(), HasSubstr(row.want));
    auto created = creds.createSealingKey();
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().message(), HasSubstr(row.want));
    EXPECT_EQ(fs::is_symlink(creds.keyPath()), wasLink);
    if (!wasLink) EXPECT_EQ(bytes(creds.keyPath()), before);
  }
}

TEST_F(FileCredentialStoreTest, FolderThatCannotBeMadeIsAnError) {
  // A regular file where a parent folder should be makes folder creation fail with the system's
  // not-a-directory error.
  std::ofstream(root / "file") << "x";
  auto key = FileCredentialStore(root / "file" / "creds").createSealingKey();
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr("not a directory"));
}

TEST_F(FileCredentialStoreTest, DefaultFolderComesFromEnvironment) {
  const char* oldHome = std::getenv("HOME");
  const char* oldDir = std::getenv("TESSAL_CREDENTIALS_DIR");
  // Copies are kept because setenv and unsetenv may invalidate the pointers that getenv returned.
  std::string savedHome = oldHome ? oldHome : "", savedDir = oldDir ? oldDir : "";

  ::setenv("TESSAL_CREDENTIALS_DIR", "/tmp/creds-here", 1);
  // TESSAL_CREDENTIALS_DIR is used as given. HOME is consulted only once that variable is unset,
  // and with both unset the result is an error.
  EXPECT_EQ(FileCredentialStore::defaultDir().value(), fs::path("/tmp/creds-here"));
  ::unsetenv("TESSAL_CREDENTIALS_DIR");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(FileCredentialStore::defaultDir().value(), fs::path("/home/someone/.local/share/tessal-credentials"));
  ::unsetenv("HOME");
  EXPECT_EQ(FileCredentialStore::defaultDir().error().message(), "credentials folder: HOME is not set");

  if (oldHome) ::setenv("HOME", savedHome.c_str(), 1);
  if (oldDir) ::setenv("TESSAL_CREDENTIALS_DIR", savedDir.c_str(), 1);
}

}  // namespace
}  // namespace tessal::credstore
