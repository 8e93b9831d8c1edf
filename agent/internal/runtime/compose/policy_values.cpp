/*
 * Checks single values of a compose body against the forms the policy accepts, and refuses keys
 * made only of line breaks. Each public check returns an empty Status when the value fits.
 * Otherwise it returns a refusal built by refuseComposeBody, which puts "compose body: " before
 * the text and names the value's place (from itemPlace or memberPlace). Text forms are checked
 * with RE2 patterns that are built once per function and must match the whole string.
 * refuseLineBreakKeys walks the whole document, while the other checks each look at one value
 * their caller hands them.
 */
#include "agent/internal/runtime/compose/policy_values.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/internal/runtime/compose/place.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

// FullMatch anchors both ends, so "10s " fails the duration form; a value that is not a string
// fails without being read as text.
bool matchesComposeForm(const json& value, const RE2& form) {
  return value.is_string() && RE2::FullMatch(value.get_ref<const std::string&>(), form);
}

// Stops at the first item that is not text and names it by its index; an empty list passes.
Status composeTextItems(const std::string& path, const json& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto ok = composeText(itemPlace(path, i), list[i]); !ok) return ok;
  }
  return {};
}

// compose's schema reads a data key (environment, labels...) by the pattern
// ".+", where "." is any character but a line feed, and its other keys are
// names: a key of line feeds alone fails there. One of carriage returns too
// goes, as it looks the same.
bool onlyLineBreaks(std::string_view key) {
  // The empty key is left to other checks; "\r\n" counts, "a\n" does not.
  return !key.empty() && key.find_first_not_of("\r\n") == std::string_view::npos;
}

// Recurses through mappings and lists, naming the mapping that holds the key, or "the top level"
// when the path is empty.
Status lineBreakKeys(const std::string& path, const json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (onlyLineBreaks(key)) {
        return refuseComposeBody(fmt::format("{} holds a key made only of line breaks, which compose refuses",
                                             path.empty() ? "the top level" : path));
      }
      // The "x-" key's own name was already checked above; only what lies under it is skipped.
      if (key.starts_with("x-")) continue;  // compose reads nothing there
      if (auto ok = lineBreakKeys(memberPlace(path, key), member); !ok) return ok;
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto ok = lineBreakKeys(itemPlace(path, i), value[i]); !ok) return ok;
    }
  }
  return {};
}

// Nine digits after the point at most: compose counts in billionths of a CPU.
bool wholeBillionths(double cpus) {
  // For example, 1.5 gives 1500000000, a whole number, and passes; 1.0000000001 gives a fraction
  // and fails; a negative value, or one so large the product is not finite, fails too.
  const double nano = cpus * 1e9;
  return cpus >= 0 && std::isfinite(nano) && nano == std::trunc(nano);
}

}  // namespace

std::unexpected<Error> refuseComposeBody(std::string text) { return fail("compose body: " + text); }

Status refuseLineBreakKeys(const json& doc) { return lineBreakKeys("", doc); }

// compose's schema takes each of these lists only without repeated items.
// Ordered, so that a long list costs no more than its sorting.
Status refuseRepeatedComposeItems(const std::string& path, const json& list) {
  // Keys are references into the list, compared by json's ordering, so no item is copied; emplace
  // keeps the first index, so ["a","b","a"] names item 2 as repeating item 0.
  std::map<std::reference_wrapper<const json>, size_t, std::less<json>> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    auto [at, fresh] = seen.emplace(std::cref(list[i]), i);
    if (!fresh) return refuseComposeBody(fmt::format("{} repeats {}", itemPlace(path, i), itemPlace(path, at->second)));
  }
  return {};
}

Status composeText(const std::string& path, const json& value) {
  if (value.is_string()) return {};
  return refuseComposeBody(fmt::format("{} must be a text", path));
}

Status composeBoolean(const std::string& path, const json& value) {
  if (value.is_boolean()) return {};
  return refuseComposeBody(fmt::format("{} must be true or false", path));
}

Status composeUniqueTexts(const std::string& path, const json& value) {
  if (!value.is_array()) return refuseComposeBody(fmt::format("{} must be a list", path));
  if (auto ok = composeTextItems(path, value); !ok) return ok;
  return refuseRepeatedComposeItems(path, value);
}

Status composeTextOrTexts(const std::string& path, const json& value) {
  if (value.is_string()) return {};
  if (!value.is_array()) return refuseComposeBody(fmt::format("{} must be a text or a list of texts", path));
  return composeTextItems(path, value);
}

Status composeListOrMapping(const std::string& path, const json& value) {
  if (value.is_array()) {
    // This also proves every item is a string, so the get_ref below cannot throw.
    if (auto ok = composeUniqueTexts(path, value); !ok) return ok;
    // An entry's name, before its "=", is a mapping's key.
    for (size_t i = 0; i < value.size(); ++i) {
      const std::string& entry = value[i].get_ref<const std::string&>();
      if (entry.empty() || entry[0] == '=') {
        return refuseComposeBody(fmt::format("{} has an empty name", itemPlace(path, i)));
      }
      // The name is everything before the first "="; with no "=" it is the whole entry, so "\n"
      // and "\n=x" are both refused.
      if (onlyLineBreaks(std::string_view(entry).substr(0, entry.find('=')))) {
        return refuseComposeBody(
            fmt::format("{} has a name made only of line breaks, which compose refuses", itemPlace(path, i)));
      }
    }
    return {};
  }
  if (!value.is_object()) return refuseComposeBody(fmt::format("{} must be a mapping or a list", path));
  for (const auto& [key, member] : value.items()) {
    if (key.empty()) return refuseComposeBody(fmt::format("{} holds an empty key", path));
    // Booleans, lists and mappings are refused as values.
    if (!member.is_string() && !member.is_number() && !member.is_null()) {
      return refuseComposeBody(fmt::format("{} must be a text, a number or null", memberPlace(path, key)));
    }
  }
  return {};
}

Status composeDuration(const std::string& path, const json& value) {
  // One or more number-and-unit groups such as "1.5h" or "1m30s"; a bare "10" has no unit and
  // fails.
  static const RE2 form(R"(([0-9]+(\.[0-9]+)?(h|m|s|ms|us))+)");
  if (matchesComposeForm(value, form)) return {};
  return refuseComposeBody(fmt::format("{} must be a duration such as \"10s\" or \"1m30s\"", path));
}

Status composeByteSize(const std::string& path, const json& value) {
  // Accepts "64", "64m" and "64mb"; a negative integer, a float and "1.5g" are refused.
  static const RE2 form("[0-9]+([bkmgBKMG]|[kmgKMG][bB])?");
  if ((value.is_number_integer() && value.get<int64_t>() >= 0) || matchesComposeForm(value, form)) return {};
  return refuseComposeBody(fmt::format("{} must be a size in bytes such as 1048576 or \"64m\"", path));
}

Status composeCpus(const std::string& path, const json& value) {
  static const RE2 form(R"([0-9]+(\.[0-9]+)?)");
  // The -1 start makes any value that is neither a number nor digits fail wholeBillionths; if
  // from_chars cannot parse the digits, cpus stays -1 as well.
  double cpus = -1;
  if (value.is_number()) {
    cpus = value.get<double>();
  } else if (matchesComposeForm(value, form)) {
    const std::string& text = value.get_ref<const std::string&>();
    std::from_chars(text.data(), text.data() + text.size(), cpus);
  }
  if (wholeBillionths(cpus)) return {};
  return refuseComposeBody(fmt::format("{} must be a number of CPUs with nine digits at most after the point", path));
}

Status composeRestart(const std::string& path, const json& value) {
  // "on-failure:3" passes; "on-failure:" with no digits does not.
  static const RE2 form("no|always|unless-stopped|on-failure(:[0-9]+)?");
  if (matchesComposeForm(value, form)) return {};
  return refuseComposeBody(
      fmt::format("{} must be \"no\", \"always\", \"unless-stopped\", \"on-failure\" or \"on-failure:N\"", path));
}

Status composeCount(const std::string& path, const json& value) {
  // 2.0 and "2" are refused: only JSON integers of zero or more pass.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) return {};
  return refuseComposeBody(fmt::format("{} must be a whole number of zero or more", path));
}

}  // namespace tessal::compose
