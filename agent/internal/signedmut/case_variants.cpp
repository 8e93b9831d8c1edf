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

}  // namespace

Status rejectCaseVariants(const nlohmann::ordered_json& object) {
  if (!object.is_object()) return {};
  std::unordered_map<std::string, const std::string*> seen;
  seen.reserve(object.size());
  for (auto member = object.begin(); member != object.end(); ++member) {
    const std::string& name = member.key();
    auto [it, added] = seen.try_emplace(foldKey(name), &name);
    if (!added && json::equalFold(*it->second, name)) {
      return fail(fmt::format("member names {} and {} differ only in letter case",
                              quote(*it->second), quote(name)));
    }
  }
  return {};
}

}  // namespace tessal::signedmut
