/*
 * Checks that storage texts say "unknown" whenever either figure is missing, pick decimal units,
 * and build the note from only the parts that are known.
 */
#include "Views/Home/storage_texts.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

// Either figure missing is "unknown", never a size from elsewhere; known
// figures in the decimal units of the system card.
TEST(StorageTextsTest, EngineStorageIsItsFilesystemOrUnknown) {
  // Each row gives a total, a free figure and the expected text. The last row shows the units are
  // decimal: 8'388'608 bytes reads as "8 MB", not 8 MiB.
  const struct {
    std::optional<int64_t> total, free;
    QString want;
  } rows[] = {
      {std::nullopt, std::nullopt, "unknown"},
      {252'000'000'000, std::nullopt, "unknown"},
      {std::nullopt, 80'000'000'000, "unknown"},
      {252'000'000'000, 80'400'000'000, "80 GB free of 252 GB"},
      {8'388'608, 409'600, "410 KB free of 8 MB"},
  };
  // The expected text is streamed into the failure message to say which row failed.
  for (const auto& r : rows) EXPECT_EQ(engineStorageText(r.total, r.free), r.want) << r.want.toStdString();
}

TEST(StorageTextsTest, TheNoteNamesTheDataRootAndTheAppsShareWhenKnown) {
  // Every note ends with this sentence, whichever parts are known.
  const QString end = " If it fills up, installs start failing.";
  // The three cases cover both parts known, only the data root, and only the apps' share.
  EXPECT_EQ(engineStorageNote("/var/lib/docker", 3'200'000'000),
            "The disk that holds the engine's data (/var/lib/docker). Docker's image layers, volumes and build cache take 3.2 GB of it." + end);
  EXPECT_EQ(engineStorageNote("/var/lib/docker", std::nullopt),
            "The disk that holds the engine's data (/var/lib/docker)." + end);
  EXPECT_EQ(engineStorageNote(std::nullopt, 3'200'000'000),
            "The disk that holds the engine's data, known once the engine answers. Docker's image layers, volumes and build cache take 3.2 GB of it." + end);
}

}  // namespace
}  // namespace tessal::app
