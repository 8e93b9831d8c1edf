#include "agent/internal/runtime/compose/compose_file.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/place.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

Status appendComposeString(std::string& out, const std::string& place, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      const size_t n = utf8::validRuneLength(text, i, cp);
      if (n == 0) return fail(fmt::format("compose file: {} is not UTF-8 text", place));
      if (cp > 0xFFFF) {
        // A \u escape of a surrogate pair reads back as two characters in PyYAML.
        out.append(text.substr(i, n));
      } else {
        out += fmt::format("\\u{:04x}", cp);
      }
      i += n;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return {};
}

// The shortest digits that read back the same, with a "." before any
// exponent: YAML 1.1 reads "1e+22" and "3" as text and a number without one.
Status appendComposeFloat(std::string& out, const std::string& place, double f) {
  if (!std::isfinite(f)) return fail(fmt::format("compose file: {} is not a finite number", place));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string digits(buf, end);
  if (digits.find('.') == std::string::npos) {
    const size_t e = digits.find('e');
    digits.insert(e == std::string::npos ? digits.size() : e, ".0");
  }
  out += digits;
  return {};
}

Status appendComposeValue(std::string& out, const std::string& place, const json& v, int depth) {
  const std::string indent(static_cast<size_t>(depth + 1) * 2, ' ');
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += "{\n";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out += indent;
        const std::string at = memberPlace(place, key);
        if (auto ok = appendComposeString(out, at, key); !ok) return ok;
        out += ": ";
        if (auto ok = appendComposeValue(out, at, member, depth + 1); !ok) return ok;
      }
      out += "\n" + indent.substr(2) + "}";
      return {};
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += "[\n";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ",\n";
        out += indent;
        if (auto ok = appendComposeValue(out, itemPlace(place, i), v[i], depth + 1); !ok) return ok;
      }
      out += "\n" + indent.substr(2) + "]";
      return {};
    }
    case json::value_t::string: return appendComposeString(out, place, v.get_ref<const std::string&>());
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return {};
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return {};
    case json::value_t::number_float: return appendComposeFloat(out, place, v.get<double>());
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  out += "null";
  return {};
}

}  // namespace

Result<std::string> composeFileText(const json& tree) {
  std::string out;
  if (auto ok = appendComposeValue(out, "", tree, 0); !ok) return fail(ok.error());
  out += '\n';
  return out;
}

}  // namespace tessal::compose
