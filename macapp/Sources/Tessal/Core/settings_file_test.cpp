/*
 * Tests SettingsFile against a file at the preferences path that FakePlaces provides. The tests
 * cover typed values surviving a reopen, the UserDefaults reading rules over stored and registered
 * values, an injected failure at each write step, and unreadable files kept aside. Each check
 * reopens a fresh SettingsFile on the same path, because the file is read only when the object is
 * made.
 */
#include "Core/settings_file.h"

#include <gtest/gtest.h>

#include "tests/support/app/fake_places.h"

namespace tessal::app {
namespace {

using testing::FakePlaces;
using testsupport::readText;
using testsupport::writeText;

TEST(SettingsFileTest, TypesSurviveARoundTrip) {
  FakePlaces fake;
  auto path = fake.places().preferencesFile();
  {
    SettingsFile defaults(path);
    ASSERT_TRUE(defaults.set("tessal.power.keepAwakeOnlyOnAC", false));
    ASSERT_TRUE(defaults.set("tessal.vm.cpus", int64_t{4}));
    ASSERT_TRUE(defaults.set("ratio", 2.0));
    ASSERT_TRUE(defaults.set("tessal.accountUiMode", std::string("advanced")));
    ASSERT_TRUE(defaults.set("tessal.uiModeOverride", std::string("easy")));
    ASSERT_TRUE(defaults.remove("tessal.uiModeOverride"));
  }
  // A second object reads the file afresh, so these checks see only what the writes above left on
  // disk.
  SettingsFile defaults(path);
  EXPECT_EQ(defaults.value("tessal.power.keepAwakeOnlyOnAC"), DefaultsValue(false));
  EXPECT_EQ(defaults.value("tessal.vm.cpus"), DefaultsValue(int64_t{4}));
  EXPECT_EQ(defaults.value("ratio"), DefaultsValue(2.0));
  EXPECT_EQ(defaults.text("tessal.accountUiMode"), "advanced");
  EXPECT_EQ(defaults.value("tessal.uiModeOverride"), std::nullopt);
  // Removal takes the key out of the file text too, not only out of reads.
  EXPECT_EQ(readText(path).find("uiModeOverride"), std::string::npos);
}

TEST(SettingsFileTest, ReadingRulesAndRegisteredDefaults) {
  FakePlaces fake;
  auto path = fake.places().preferencesFile();
  std::filesystem::create_directories(path.parent_path());
  // Seeds the file by hand with a string where an integer is expected, a fraction, a Boolean and
  // an array.
  writeText(path, R"({"tessal.vm.cpus":"four","tessal.vm.memoryMB":4096.7,"tessal.ack.laptop":true,)"
                  R"("list":[1,2],"NSQuitAlwaysKeepsWindows":true})");
  SettingsFile defaults(path);
  defaults.registerDefault("NSQuitAlwaysKeepsWindows", false);
  defaults.registerDefault("tessal.vm.diskGiB", int64_t{32});

  EXPECT_EQ(defaults.integer("tessal.vm.cpus"), 0);  // text is no number
  // Stored as a double, 4096.7 is cut to 4096 by integer().
  EXPECT_EQ(defaults.integer("tessal.vm.memoryMB"), 4096);
  EXPECT_EQ(defaults.integer("tessal.ack.laptop"), 1);
  EXPECT_EQ(defaults.integer("absent"), 0);
  // An array member reads as absent.
  EXPECT_EQ(defaults.value("list"), std::nullopt);
  EXPECT_EQ(defaults.value("NSQuitAlwaysKeepsWindows"), DefaultsValue(true));  // a stored value wins
  EXPECT_EQ(defaults.integer("tessal.vm.diskGiB"), 32);

  // Registered defaults never reach the file; members of other types stay.
  ASSERT_TRUE(defaults.set("tessal.vm.cpus", int64_t{2}));
  auto text = readText(path);
  EXPECT_EQ(text.find("diskGiB"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("list":[1,2])"), std::string::npos) << text;
}

TEST(SettingsFileTest, InterruptedWriteLeavesTheOldFile) {
  FakePlaces fake;
  auto path = fake.places().preferencesFile();
  ASSERT_TRUE(SettingsFile(path).set("tessal.vm.cpus", int64_t{2}));
  auto before = readText(path);
  for (auto failing : {WriteStep::create, WriteStep::write, WriteStep::sync, WriteStep::rename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    // The fault hook returns ENOSPC only for the step under test and 0 for the others, so each
    // pass fails at a different point of writeFileAtomic.
    SettingsFile defaults(path, [&](WriteStep step) { return step == failing ? ENOSPC : 0; });
    EXPECT_FALSE(defaults.set("tessal.vm.cpus", int64_t{8}));
    EXPECT_EQ(defaults.integer("tessal.vm.cpus"), 2);  // memory agrees with the disk
    EXPECT_EQ(readText(path), before);
    // Only the settings file remains in its folder, so the failed step left no temporary file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
    SettingsFile reopened(path);
    EXPECT_EQ(reopened.integer("tessal.vm.cpus"), 2);
  }
  // With no fault the same change now succeeds, so the failed attempts left nothing in the way.
  SettingsFile defaults(path);
  ASSERT_TRUE(defaults.set("tessal.vm.cpus", int64_t{8}));
  EXPECT_EQ(SettingsFile(path).integer("tessal.vm.cpus"), 8);
}

TEST(SettingsFileTest, UnreadableFileIsSetAsideNotLost) {
  // Invalid JSON and two valid documents whose top level is not an object are handled alike.
  for (std::string corrupt : {"{not json", "[1,2,3]", "\"text\""}) {
    SCOPED_TRACE(corrupt);
    FakePlaces fake;
    auto path = fake.places().preferencesFile();
    std::filesystem::create_directories(path.parent_path());
    writeText(path, corrupt);
    SettingsFile defaults(path);
    EXPECT_EQ(defaults.value("anything"), std::nullopt);
    EXPECT_EQ(readText(path), corrupt);  // reading alone changes nothing
    ASSERT_TRUE(defaults.set("tessal.ack.lowram", true));
    EXPECT_EQ(readText(path.string() + ".corrupt"), corrupt);
    EXPECT_EQ(SettingsFile(path).value("tessal.ack.lowram"), DefaultsValue(true));
  }
}

}  // namespace
}  // namespace tessal::app
