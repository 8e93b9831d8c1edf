/*
 * Checks the enrolment store against a fake app folder and a file-backed secret store: a save,
 * load, replace and clear cycle, folder and file modes, which partial or mistyped states load as
 * nothing, and that a failing key write leaves no file. Each test gets a fresh FakePlaces whose
 * folders the store and the secret store share.
 */
#include "Models/enrollment_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Core/file_secret_store.h"
#include "common/read_file.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/file_modes.h"
#include "tests/support/program_runner.h"

namespace tessal::app {
namespace {

using testing::FakePlaces;

// Two enrolments differing in every field, so replacing one with the other is visible wherever a
// field is compared.
const MacEnrollment kFirst{"dev-1", "My Mac", "cHJpdmF0ZS1rZXk=", "10.8.0.2", "c2VydmVy", "wg.localhost", 51820};
const MacEnrollment kSecond{"dev-2", "Other", "b3RoZXIta2V5", "10.8.0.3", "c2VydmVyMg==", "wg2.localhost", 4500};

using testing::modeOf;

class EnrollmentStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return fake_.places().appFolder() / "enrollment.json"; }

  FakePlaces fake_;
  // Member order matters: fake_ is built first because secrets_ and store_ take references to its
  // places.
  FileSecretStore secrets_{fake_.places().keychainsFolder()};
  EnrollmentStore store_{fake_.places(), secrets_};
};

TEST_F(EnrollmentStoreTest, SaveLoadReplaceClear) {
  // Loading from an empty place returns nothing but still creates the app folder with mode 0700.
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_EQ(modeOf(fake_.places().appFolder()), 0700u);

  // A pre-existing file with mode 0644 checks that save leaves it at 0600.
  tessal::testsupport::writeText(file(), "{}");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  store_.save(kFirst);
  EXPECT_EQ(modeOf(file()), 0600u);
  auto text = readFile(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"deviceId":"dev-1","name":"My Mac","wgAddress":"10.8.0.2","serverPublicKey":"c2VydmVy",)"
            R"("serverEndpoint":"wg.localhost","serverPort":51820})");
  // The private key must appear only in the secret store, never in the JSON file.
  EXPECT_EQ(text->find(kFirst.wgPrivateKey), std::string::npos);
  EXPECT_EQ(store_.load(), kFirst);

  store_.save(kSecond);
  EXPECT_EQ(store_.load(), kSecond);
  // After the replace the secret store holds the second key, not the first.
  EXPECT_EQ(secrets_.get("tessalapp.macapp", "wireguard-private-key").value(), kSecond.wgPrivateKey);

  store_.clear();
  EXPECT_EQ(store_.load(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // A second clear with nothing left must still leave load returning nothing.
  store_.clear();
  EXPECT_EQ(store_.load(), std::nullopt);
}

// A folder that already exists with group read access is narrowed to 0700 by save.
TEST_F(EnrollmentStoreTest, ExistingFolderOfOursIsNarrowed) {
  std::filesystem::create_directories(fake_.places().appFolder());
  ASSERT_EQ(::chmod(fake_.places().appFolder().c_str(), 0750), 0);
  store_.save(kFirst);
  EXPECT_EQ(modeOf(fake_.places().appFolder()), 0700u);
  EXPECT_EQ(store_.load(), kFirst);
}

TEST_F(EnrollmentStoreTest, IncompleteEnrolmentsLoadAsNone) {
  const std::string good =
      R"({"deviceId":"d","name":"n","wgAddress":"a","serverPublicKey":"k","serverEndpoint":"e","serverPort":1)";
  struct Row {
    const char* name;
    std::string file;  // "" : no file
    bool key;
    bool loads;
  } rows[] = {
      {"both halves, further keys", good + R"(,"extra":true})", true, true},
      {"no key item", good + "}", false, false},
      {"no file", "", true, false},
      {"serverPort as a string",
       R"({"deviceId":"d","name":"n","wgAddress":"a","serverPublicKey":"k","serverEndpoint":"e","serverPort":"51820"})",
       true, false},
      {"missing name", R"({"deviceId":"d","wgAddress":"a","serverPublicKey":"k","serverEndpoint":"e","serverPort":1})",
       true, false},
      {"not json", "{", true, false},
  };
  for (const auto& row : rows) {
    // Clearing first keeps the previous row's file or key from leaking into this row.
    store_.clear();
    if (!row.file.empty()) tessal::testsupport::writeText(file(), row.file);
    if (row.key) {
      ASSERT_TRUE(secrets_.set("tessalapp.macapp", "wireguard-private-key", "pk"));
    }
    auto got = store_.load();
    EXPECT_EQ(got.has_value(), row.loads) << row.name;
    if (got) {
      EXPECT_EQ(got->wgPrivateKey, "pk");
    }
  }
}

TEST_F(EnrollmentStoreTest, FailedKeyWriteLeavesNoFile) {
  // A secret store whose write steps all fail with EIO, so the key write in save fails.
  FileSecretStore failing(fake_.places().keychainsFolder(), [](WriteStep) { return EIO; });
  EnrollmentStore store(fake_.places(), failing);
  store.save(kFirst);
  EXPECT_FALSE(std::filesystem::exists(file()));
  // store_ shares the same folders, so this confirms nothing loadable was left behind.
  EXPECT_EQ(store_.load(), std::nullopt);
}

}  // namespace
}  // namespace tessal::app
