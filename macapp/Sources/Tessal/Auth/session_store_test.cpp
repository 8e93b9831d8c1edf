/*
 * Exercises SessionStore against a file-backed secret store and against a gated fake. The first
 * tests cover which stored bytes load as a session, a save, clear and load round trip, and a store
 * whose writes fail without any report. The gated fake holds a save in the middle of its write
 * while a clear is queued, to show that the queue keeps the calls in order.
 */
#include "Auth/session_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Core/file_secret_store.h"
#include "tests/support/app/fake_places.h"

namespace tessal::app {
namespace {

using namespace std::chrono_literals;
using testing::FakePlaces;

// The half-second part makes the test carry a fractional expiry through encoding and decoding.
const Session kSession{"at", "rt", std::chrono::system_clock::time_point(1'700'000'000'500'000us),
                       AuthUser{"u1", "a@b.localhost"}};

TEST(SessionStoreTest, StoredRecords) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;  // none: no item
    bool loads;
  } rows[] = {
      {"no item", std::nullopt, false},
      {"a saved record", encodeSession(kSession), true},
      {"truncated bytes", encodeSession(kSession).substr(0, 40), false},
      {"expires_at as a string",
       R"({"access_token":"at","refresh_token":"rt","expires_at":"soon","user":{"id":"u1"}})", false},
      {"without user", R"({"access_token":"at","refresh_token":"rt","expires_at":1700000000})", false},
      {"empty item", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakePlaces fake;
    FileSecretStore secrets(fake.places().keychainsFolder());
    if (row.stored) {
      // Written under the same service and account names the store uses, so load finds it.
      ASSERT_TRUE(secrets.set("tessalapp.macapp", "desktop-session", *row.stored));
    }
    SessionStore store(secrets);
    auto loaded = store.load();
    ASSERT_EQ(loaded.has_value(), row.loads);
    if (loaded) {
      // Encoding the expiry as a double can move it by a fraction of a microsecond. The expiry is
      // checked within 1 us, then overwritten so every other field can be compared exactly.
      EXPECT_LE(std::chrono::abs(loaded->expiresAt - kSession.expiresAt), 1us);
      loaded->expiresAt = kSession.expiresAt;
      EXPECT_EQ(*loaded, kSession);
    }
  }
}

TEST(SessionStoreTest, SaveClearAndLoadThroughTheKeychainFolder) {
  FakePlaces fake;
  FileSecretStore secrets(fake.places().keychainsFolder());
  SessionStore store(secrets);
  store.clear();  // nothing stored: no failure
  EXPECT_EQ(store.load(), std::nullopt);
  store.save(kSession);
  EXPECT_TRUE(store.load());
  // FileSecretStore keeps the item as the file service/account under the keychain folder.
  EXPECT_TRUE(std::filesystem::exists(fake.places().keychainsFolder() / "tessalapp.macapp/desktop-session"));
  store.clear();
  EXPECT_EQ(store.load(), std::nullopt);

  // A store that cannot write reports nothing and keeps going.
  FakePlaces blocked;
  // A file named Library is put where the home's Library folder would be, so the secret store's
  // writes fail, as the load below shows.
  testsupport::writeText(blocked.places().home() / "Library", "a file where a folder belongs");
  FileSecretStore broken(blocked.places().keychainsFolder());
  SessionStore failing(broken);
  failing.save(kSession);
  EXPECT_EQ(failing.load(), std::nullopt);
}

// Holds each write until the test lets it through, and records the order
// in which writes reach the store.
class GatedStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    return item_;
  }
  // Announces that a write has started, then blocks inside the write until open() is called.
  Status set(std::string_view, std::string_view, std::string_view secret) override {
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    // The wait releases mu_, so open() and waitForStartedWrite() can take the lock while the write
    // is held.
    cv_.wait(lock, [&] { return open_; });
    item_ = std::string(secret);
    log_.push_back("set");
    return {};
  }
  Status remove(std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    item_.reset();
    log_.push_back("remove");
    return {};
  }
  bool waitForStartedWrite() {
    std::unique_lock lock(mu_);
    // The 10 s bound makes a stuck queue fail the test instead of hanging it.
    return cv_.wait_for(lock, 10s, [&] { return started_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool open_ = false;
  std::optional<std::string> item_;
  std::vector<std::string> log_;
};

TEST(SessionStoreTest, SaveQueuedBeforeAClearNeverLandsAfterIt) {
  GatedStore secrets;
  SessionStore store(secrets);
  store.save(kSession);
  // The save is now held on the worker, so the clear must queue behind it.
  ASSERT_TRUE(secrets.waitForStartedWrite());  // the save is in the middle of its write
  store.clear();                               // sign-out, from another thread than the save
  secrets.open();
  // load is queued after the clear, so it sees the removed item. The log confirms that set ran
  // before remove.
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(secrets.log(), (std::vector<std::string>{"set", "remove"}));
}

}  // namespace
}  // namespace tessal::app
