/*
 * Picks MemTotal and MemAvailable out of /proc/meminfo text line by line, keeping the first value
 * found for each name.
 */
#include "agent/internal/telemetry/meminfo.h"

#include <charconv>

#include "common/lines.h"

namespace tessal::telemetry {
namespace {

// The first two white-space-separated fields of a line.
std::pair<std::string_view, std::string_view> firstTwoFields(std::string_view line) {
  std::string_view out[2];
  size_t i = 0;
  for (auto& f : out) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // A missing field is an empty view. A line holding only a name therefore has an empty value,
    // which reads as 0.
    f = line.substr(start, i - start);
  }
  return {out[0], out[1]};
}

uint64_t wholeNumber(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Text that is not wholly digits, such as "lots" or "", gives 0 instead of an error.
  if (ec != std::errc{} || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

Meminfo parseMeminfo(std::string_view text) {
  Meminfo out;
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    auto [name, value] = firstTwoFields(line);
    // Names match only as the first field and only with their colon.
    if (name == "MemTotal:" && !out.memTotalKiB) out.memTotalKiB = wholeNumber(value);
    if (name == "MemAvailable:" && !out.memAvailableKiB) out.memAvailableKiB = wholeNumber(value);
  }
  return out;
}

}  // namespace tessal::telemetry
