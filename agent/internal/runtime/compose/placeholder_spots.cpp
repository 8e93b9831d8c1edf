#include "agent/internal/runtime/compose/placeholder_spots.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/manifest/tree.h"
#include "agent/internal/runtime/compose/code_words.h"
#include "agent/internal/runtime/compose/host_path_keys.h"
#include "agent/internal/runtime/compose/interpolation.h"
#include "agent/internal/runtime/compose/place.h"
#include "agent/internal/runtime/compose/policy_values.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

constexpr std::string_view kListItem = "[]";

// Whether the keys of the mapping at `keys` (from the top, "[]" for a list's
// item) name data: variables, labels, sysctls or hosts.
bool keysAreData(const std::vector<std::string_view>& keys) {
  static constexpr std::array<std::string_view, 4> kServiceData = {"environment", "labels", "sysctls",
                                                                   "extra_hosts"};
  static constexpr std::array<std::string_view, 4> kDefinitions = {"volumes", "networks", "secrets", "configs"};
  if (keys.size() == 3 && keys[0] == "services") return std::ranges::find(kServiceData, keys[2]) != kServiceData.end();
  if (keys.size() == 4 && keys[0] == "services") return keys[2] == "deploy" && keys[3] == "labels";
  return keys.size() == 3 && keys[2] == "labels" && std::ranges::find(kDefinitions, keys[0]) != kDefinitions.end();
}

// The name under which a template passes a placeholder's value to a line:
// "cfg.db-pass" -> CFG_DB_PASS.
std::string environmentName(std::string_view placeholder) {
  std::string name;
  for (char c : placeholder) name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : '_';
  return name;
}

class SpotChecker {
 public:
  explicit SpotChecker(const BodyValues& values) : values_(values), scanner_(values) {}

  // The keys of every mapping within value, at place.
  Status keys(const json& value, const std::string& place) {
    if (value.is_array()) {
      keys_.push_back(kListItem);
      for (size_t i = 0; i < value.size(); ++i) {
        if (auto ok = keys(value[i], itemPlace(place, i)); !ok) return ok;
      }
      keys_.pop_back();
      return {};
    }
    if (!value.is_object()) return {};
    const bool data = keysAreData(keys_);
    for (const auto& [key, member] : value.items()) {
      // compose ignores what a top-level "x-*" mapping holds; an alias of it
      // is checked where it lands, as the reader expanded it there.
      if (keys_.empty() && key.starts_with("x-")) continue;
      if (!data && key.find("${") != std::string::npos) {
        if (auto placeholder = firstPlaceholder(key, values_)) {
          return refuseComposeKey(place, key,
                                  fmt::format("a value would choose it through {} (placeholders stand in keys only "
                                              "under environment, labels, sysctls and extra_hosts)",
                                              *placeholder));
        }
      }
      keys_.push_back(key);
      auto ok = keys(member, memberPlace(place, key));
      keys_.pop_back();
      if (!ok) return ok;
    }
    return {};
  }

  // A value in code, or where it would choose what runs, whether the text
  // around it is known or still holds a variable of the env file.
  Status code(const json& tree) {
    const json* services = manifest::mappingAt(tree, "services");
    if (services == nullptr) return {};
    const UnknownSpans unknown = [&](std::string_view text) {
      auto spans = composeVariableSpans(text);
      for (auto found = scanner_.next(text, 0); found; found = scanner_.next(text, found->end)) {
        spans.emplace_back(found->start, found->end);
      }
      std::ranges::sort(spans);
      std::vector<std::pair<size_t, size_t>> merged;
      for (const auto& span : spans) {
        if (!merged.empty() && span.first < merged.back().second) {
          merged.back().second = std::max(merged.back().second, span.second);
        } else {
          merged.push_back(span);
        }
      }
      return merged;
    };
    for (const auto& [name, service] : services->items()) {
      for (const CodeWord& word : FindCodeWords(service, memberPlace("services", name), values_.variables, unknown)) {
        auto found = scanner_.next(word.text, 0);
        if (!found) continue;  // a variable alone: the body policy refuses it by its name
        const std::string env = environmentName(found->name);
        return fail(fmt::format("{}: its placeholder stands in {}, {}", found->name, word.place,
                                codeRefusal(word, env, word.text.substr(found->start, found->end - found->start),
                                            "$$" + env)));
      }
    }
    return {};
  }

  Status images(const json& tree) {
    const json* services = manifest::mappingAt(tree, "services");
    if (services == nullptr) return {};
    for (const auto& [name, service] : services->items()) {
      const json* image = manifest::member(service, "image");
      if (image == nullptr || !image->is_string()) continue;
      if (auto placeholder = firstPlaceholder(image->get_ref<const std::string&>(), values_)) {
        return refuseComposeBody(fmt::format("{}: a value would choose the image through {} — a template that pins "
                                             "its images names each one itself",
                                             memberPlace(memberPlace("services", name), "image"), *placeholder));
      }
    }
    return {};
  }

 private:
  const BodyValues& values_;
  const PlaceholderScanner scanner_;
  std::vector<std::string_view> keys_;  // from the top to the mapping walked
};

}  // namespace

Status CheckPlaceholderSpots(const json& tree, const BodyValues& values, bool pinned) {
  SpotChecker checker(values);
  if (auto ok = checker.keys(tree, ""); !ok) return ok;
  if (auto ok = checker.code(tree); !ok) return ok;
  if (pinned) return checker.images(tree);
  return {};
}

}  // namespace tessal::compose
