/*
 * Produces the CPU and memory meter fractions and value texts. A missing figure gives "measuring…"
 * or no fraction. Memory counts GB as 2^30 bytes, unlike the decimal units of the storage texts.
 */
#include "Views/Home/vm_load_texts.h"

#include "Core/user_text.h"
#include "Models/traffic_format.h"

namespace tessal::app {

namespace {

// Binary gigabytes, so 8 GiB of memory reads "8 GB".
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

QString gb(int64_t bytes, int decimals) { return TrafficFormat::fixed(static_cast<double>(bytes) / kGiB, decimals); }

QString measuring() { return userText("measuring…"); }

QString usedOfTotal(int64_t used, int64_t total) {
  // Used has one decimal and total has none; 3 GiB of 16 GiB gives "3.0 of 16 GB".
  return userText("%1 of %2 GB").arg(gb(used, 1), gb(total, 0));
}

}  // namespace

std::optional<double> loadFraction(std::optional<int64_t> used, std::optional<int64_t> total) {
  // A total below 1 yields no fraction, which avoids dividing by zero or by a negative size.
  if (!used || !total || *total < 1) return std::nullopt;
  return static_cast<double>(*used) / static_cast<double>(*total);
}

QString cpuValueText(std::optional<double> cpuPercent) {
  if (!cpuPercent) return measuring();
  // Rounded to a whole percent; 37.6 gives "38 %".
  return userText("%1 %").arg(TrafficFormat::fixed(*cpuPercent, 0));
}

QString memValueText(std::optional<int64_t> used, std::optional<int64_t> total) {
  if (!used || !total) return measuring();
  return usedOfTotal(*used, *total);
}


}  // namespace tessal::app
