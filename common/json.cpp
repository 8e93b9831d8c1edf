#include "common/json.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace tessal::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8::validRuneLength(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string encodeString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

nlohmann::ordered_json sortedMembers(nlohmann::ordered_json object) {
  if (!object.is_object()) return object;
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  std::sort(names.begin(), names.end());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& name : names) out[name] = std::move(object[name]);
  return out;
}

}  // namespace tessal::json
