#pragma once
// Numbers as the interface shows them, with the decimal point always ".",
// whatever the process locale: they are written with std::to_chars.

#include <QString>
#include <cstdint>

namespace tessal::app::TrafficFormat {

// A byte count as a short text: "12 GB", "1.2 GB", "340 MB", "5 KB"
// (decimal units; thresholds tested on the unrounded values, so 999,999
// bytes are "1000 KB").
QString gigabytes(int64_t bytes);

// value with `decimals` (0 to 20) digits after the point, rounded as
// printf's "%.<decimals>f" rounds: "%.1f of %.0f GB" is
// fixed(used, 1) + " of " + fixed(total, 0) + " GB".
QString fixed(double value, int decimals);

}  // namespace tessal::app::TrafficFormat
