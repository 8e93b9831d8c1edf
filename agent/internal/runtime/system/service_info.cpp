/*
 * Turns the output of "launchctl list" into ServiceInfo records and renders a record as ordered
 * JSON. parseServiceList walks the text line by line and splits each line with the local fields
 * splitter. It keeps rows of at least three columns whose last column starts with kLabelPrefix,
 * and takes the active state from the first column. ListCustomServices runs the tool through a
 * Launchctl and hands its output to the parser.
 */
#include "agent/internal/runtime/system/service_info.h"

#include "agent/internal/runtime/system/layout.h"
#include "common/lines.h"

namespace tessal::system {
namespace {

// Splits on runs of space, tab, CR, VT and FF and never yields an empty field, e.g. " a\t b "
// gives {"a", "b"}. When the last field reaches the end, end is npos, and searching from npos also
// ends the loop.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\r\v\f";
  size_t at = 0;
  while ((at = line.find_first_not_of(kSpace, at)) != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end;
  }
  return out;
}

}  // namespace

nlohmann::ordered_json toJSON(const ServiceInfo& info, bool allKeys) {
  nlohmann::ordered_json out;
  out["name"] = info.name;
  // name is always written; these six follow in this order, each left out when empty unless
  // allKeys is set.
  for (auto [key, value] : {std::pair{"description", &info.description},
                            {"load_state", &info.loadState},
                            {"active_state", &info.activeState},
                            {"sub_state", &info.subState},
                            {"unit_file_state", &info.unitFileState},
                            {"fragment_path", &info.fragmentPath}}) {
    if (allKeys || !value->empty()) out[key] = *value;
  }
  return out;
}

std::optional<std::vector<ServiceInfo>> parseServiceList(std::string_view output) {
  std::optional<std::vector<ServiceInfo>> out;
  Lines lines(output);
  for (std::string_view line; lines.next(line);) {
    auto f = fields(line);
    // Header lines and rows of other labels fail one of these two tests and are skipped.
    if (f.size() < 3 || !f.back().starts_with(kLabelPrefix)) continue;
    ServiceInfo info;
    info.name = std::string(f.back());
    // Only "-" and "0" count as inactive; any other first column, even one that is not a number,
    // gives "active".
    info.activeState = f.front() == "-" || f.front() == "0" ? "inactive" : "active";
    // The vector is created on the first kept row only, so output with no such row returns nullopt
    // instead of an empty list.
    if (!out) out.emplace();
    out->push_back(std::move(info));
  }
  return out;
}

std::optional<std::vector<ServiceInfo>> ListCustomServices(std::stop_token stop, const Launchctl& launchctl) {
  auto output = launchctl.output(stop, {"list"});
  // A failed run gives an empty vector, which differs from the nullopt that parseServiceList
  // returns when no row matches.
  if (!output) return std::vector<ServiceInfo>{};
  return parseServiceList(*output);
}

std::optional<std::vector<ServiceInfo>> ListCustomServices(std::stop_token stop) {
  return ListCustomServices(stop, Launchctl::fromEnvironment());
}

}  // namespace tessal::system
