#include "agent/internal/runtime/container/engine_version.h"

#include <charconv>
#include <optional>
#include <utility>

namespace tessal::container {
namespace {

std::optional<int> decimal(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only digits and one dot, so the text is safe to place in a request path.
std::optional<std::pair<int, int>> parseVersion(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view majorText = text.substr(0, dot);
  std::string_view minorText = text.substr(dot + 1);
  for (std::string_view part : {majorText, minorText}) {
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  auto major = decimal(majorText);
  auto minor = decimal(minorText);
  if (!major || !minor) return std::nullopt;
  return std::pair{*major, *minor};
}

}  // namespace

std::string versionPrefixFor(std::string_view apiVersion) {
  std::string ours = "/v" + std::string(kApiVersion);
  auto theirs = parseVersion(apiVersion);
  if (!theirs || *theirs >= *parseVersion(kApiVersion)) return ours;
  return "/v" + std::string(apiVersion);
}

}  // namespace tessal::container
