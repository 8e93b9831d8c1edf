#pragma once
// A byte count as the short text the interface shows: "12 GB", "1.2 GB",
// "340 MB", "5 KB" (decimal units; thresholds tested on the unrounded
// values, so 999,999 bytes are "1000 KB"). The decimal point is always ".",
// whatever the process locale: numbers are written with std::to_chars.

#include <QString>
#include <cstdint>

namespace tessal::app::TrafficFormat {

QString gigabytes(int64_t bytes);

}  // namespace tessal::app::TrafficFormat
