#include "agent/internal/runtime/container/engine_version.h"

#include <optional>
#include <utility>

#include "common/strconv.h"

namespace tessal::container {
namespace {

// Only digits and one dot, so the text is safe to place in a request path.
std::optional<std::pair<int, int>> parseVersion(std::string_view text) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto major = strconv::parseDecimal<int>(text.substr(0, dot), strconv::Sign::none, 6);
  auto minor = strconv::parseDecimal<int>(text.substr(dot + 1), strconv::Sign::none, 6);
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
