/*
 * Table-checks the storage sentence for rounding, the critical advice and an unknown fill, then
 * checks the QVariant entry point used by the view.
 */
#include "Views/Popover/popover_format.h"

#include <gtest/gtest.h>

namespace tessal::app {
namespace {

TEST(PopoverFormatTest, StorageDetail) {
  const QString later = "Free up space on it before installs start failing.";
  const QString failing = "Installs will start failing. Free up space on it.";
  struct Row {
    std::optional<double> fraction;
    bool critical;
    QString want;
  };
  // 0.005 is expected to give 1% and 0.004 to give 0%. 1.5 shows that the sentence does not cap at
  // 100%. Critical rows take the failing advice and the others the later one.
  const Row rows[] = {
      {0.8, false, "80% of the disk that holds your apps is used. " + later},
      {0.95, true, "95% of the disk that holds your apps is used. " + failing},
      // Halves go away from zero (12.5 and 0.5 are exact in binary).
      {0.125, false, "13% of the disk that holds your apps is used. " + later},
      {0.005, false, "1% of the disk that holds your apps is used. " + later},
      {0.004, false, "0% of the disk that holds your apps is used. " + later},
      {1.5, true, "150% of the disk that holds your apps is used. " + failing},
      {std::nullopt, true, "The disk that holds your apps is nearly full. " + failing},
  };
  for (const Row& row : rows) {
    // On failure the fraction is printed, with -1 standing for unknown.
    EXPECT_EQ(storageDetail(row.fraction, row.critical), row.want) << row.fraction.value_or(-1);
  }
  // From the view: a null fraction is unknown.
  EXPECT_EQ(PopoverFormat::storageDetail(QVariant(), false), "The disk that holds your apps is nearly full. " + later);
  EXPECT_EQ(PopoverFormat::storageDetail(QVariant(0.8), false),
            "80% of the disk that holds your apps is used. " + later);
}

}  // namespace
}  // namespace tessal::app
