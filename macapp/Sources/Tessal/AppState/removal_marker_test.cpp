/*
 * Tests the removal marker on disk in two ways. The first test puts raw file contents in place,
 * including a missing file, broken JSON, wrong value types and letter-case variants, and checks
 * which ones pending accepts. The second writes each mode in turn, reads it back, checks the exact
 * stored bytes, and clears the marker twice.
 */
#include "AppState/removal_marker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/read_file.h"
#include "tests/support/app/fake_places.h"

namespace tessal::app {
namespace {

using AccountRemoval::Mode;

// Writes the bytes unchanged, creating parent folders, so rows can store text that write itself
// would never produce.
void put(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(RemovalMarkerTest, PendingReadsOnlyAnObjectOfStringsWithAKnownMode) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::optional<Mode> want;
  } rows[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"not json", "mode=leaveAccount", std::nullopt},
      {"not an object", R"(["leaveAccount"])", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"number value", R"({"mode":1})", std::nullopt},
      {"another value not a string", R"({"mode":"leaveAccount","at":3})", std::nullopt},
      {"unknown mode", R"({"mode":"leave"})", std::nullopt},
      {"letter case differs", R"({"mode":"LeaveAccount"})", std::nullopt},
      {"leaveAccount", R"({"mode":"leaveAccount"})", Mode::leaveAccount},
      {"leaveAccountOffline", R"({"mode":"leaveAccountOffline"})", Mode::leaveAccountOffline},
      {"clearLeftovers", R"({"mode":"clearLeftovers"})", Mode::clearLeftovers},
      {"further string keys", R"({"started":"now","mode":"clearLeftovers"})", Mode::clearLeftovers},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh FakePlaces for each row, so no row sees another row's file.
    testing::FakePlaces fake;
    if (row.file) put(RemovalMarker::path(fake.places()), *row.file);
    EXPECT_EQ(RemovalMarker::pending(fake.places()), row.want);
  }
}

TEST(RemovalMarkerTest, WriteMakesTheFolderAndReadsBackUntilCleared) {
  testing::FakePlaces fake;
  ASSERT_FALSE(std::filesystem::exists(fake.places().appFolder()));
  // Each write replaces the previous file, so the last one, clearLeftovers, is what the byte check
  // below finds.
  for (Mode mode : {Mode::leaveAccount, Mode::leaveAccountOffline, Mode::clearLeftovers}) {
    RemovalMarker::write(fake.places(), mode);
    EXPECT_EQ(RemovalMarker::pending(fake.places()), mode);
  }
  // The exact stored text: compact JSON with no spaces or newline.
  EXPECT_EQ(readFile(RemovalMarker::path(fake.places())).value_or(""), R"({"mode":"clearLeftovers"})");
  RemovalMarker::clear(fake.places());
  EXPECT_EQ(RemovalMarker::pending(fake.places()), std::nullopt);
  RemovalMarker::clear(fake.places());  // nothing there: no complaint
}

}  // namespace
}  // namespace tessal::app
