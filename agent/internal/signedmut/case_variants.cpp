#include "agent/internal/signedmut/case_variants.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "common/json.h"

namespace tessal::signedmut {

namespace {

// A bucket key under which every pair that json::equalFold joins meets:
// ASCII letters lower-cased, and the two runes Go folds onto ASCII letters
// (U+212A KELVIN SIGN, U+017F LONG S) replaced by those letters. Hashing
// keeps the check linear for objects with many members.
std::string foldKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      key += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      key += 'k';
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      key += 's';
      i += 1;
    } else {
      key += c;
    }
  }
  return key;
}

Error variantsError(std::string_view first, std::string_view second) {
  return Error(fmt::format("member names {} and {} differ only in letter case", quote(first), quote(second)));
}

// Up to this many members every pair is compared: cheaper than hashing for
// the small records of a change.
constexpr size_t kPairwiseMembers = 16;

}  // namespace

Status rejectCaseVariants(const nlohmann::ordered_json& object) {
  if (!object.is_object()) return {};
  if (object.size() <= kPairwiseMembers) {
    const auto& members = static_cast<const nlohmann::ordered_json::object_t::Container&>(
        object.get_ref<const nlohmann::ordered_json::object_t&>());
    for (size_t later = 1; later < members.size(); ++later) {
      for (size_t earlier = 0; earlier < later; ++earlier) {
        if (json::equalFold(members[earlier].first, members[later].first)) {
          return fail(variantsError(members[earlier].first, members[later].first));
        }
      }
    }
    return {};
  }
  std::unordered_map<std::string, const std::string*> seen;
  seen.reserve(object.size());
  for (auto member = object.begin(); member != object.end(); ++member) {
    const std::string& name = member.key();
    auto [it, added] = seen.try_emplace(foldKey(name), &name);
    if (!added && json::equalFold(*it->second, name)) {
      return fail(variantsError(*it->second, name));
    }
  }
  return {};
}

}  // namespace tessal::signedmut
