#include "agent/internal/runtime/compose/compose_file.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/place.h"
#include "common/utf8.h"

namespace tessal::compose {
namespace {

using nlohmann::json;

// Where a value sits, spelled out only for an error: a deep tree of many
// copies would otherwise build a long text for every value.
struct ComposePlace {
  const ComposePlace* parent = nullptr;
  const std::string* key = nullptr;  // a member's key; an item's index otherwise
  size_t index = 0;

  std::string text() const {
    if (parent == nullptr) return "";
    return key != nullptr ? memberPlace(parent->text(), *key) : itemPlace(parent->text(), index);
  }
};

// Characters written as escapes: line breaks some reader ends a line at, the
// byte order mark, and what PyYAML's reader refuses in a stream.
bool escapedInComposeFile(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

Status appendComposeString(std::string& out, const ComposePlace& place, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = static_cast<unsigned char>(text[i]);
    size_t n = 1;
    if (cp >= 0x80) {
      n = utf8::validRuneLength(text, i, cp);
      if (n == 0) return fail(fmt::format("compose file: {} is not UTF-8 text", place.text()));
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (escapedInComposeFile(cp)) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return {};
}

// Characters, not bytes, are what the readers count.
size_t composeCharCount(std::string_view written) {
  return static_cast<size_t>(std::ranges::count_if(written, [](char c) { return (c & 0xC0) != 0x80; }));
}

Status appendComposeKey(std::string& out, const ComposePlace& at, const std::string& key) {
  const size_t start = out.size();
  if (auto ok = appendComposeString(out, ComposePlace{&at, &key}, key); !ok) return ok;
  const size_t chars = composeCharCount(std::string_view(out).substr(start));
  if (chars > kMaxWrittenKeyChars) {
    return fail(fmt::format("compose file: a key of {} takes {} characters when written, more than the {} YAML readers "
                            "take",
                            at.parent == nullptr ? "the top level" : at.text(), chars, kMaxWrittenKeyChars));
  }
  return {};
}

// The shortest digits that read back the same, with a "." before any
// exponent: YAML 1.1 reads "1e+22" and "3" as text and a number without one.
Status appendComposeFloat(std::string& out, const ComposePlace& place, double f) {
  if (!std::isfinite(f)) return fail(fmt::format("compose file: {} is not a finite number", place.text()));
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

std::unexpected<Error> composeFileTooLarge() {
  return fail(fmt::format("compose file: larger than {} bytes when written", kMaxComposeFileBytes));
}

Status appendComposeValue(std::string& out, const ComposePlace& place, const json& v) {
  // Checked as the text grows, so a tree of many copies never gets written
  // out whole.
  if (out.size() > kMaxComposeFileBytes) return composeFileTooLarge();
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (auto ok = appendComposeKey(out, place, key); !ok) return ok;
        out += ':';
        if (auto ok = appendComposeValue(out, ComposePlace{&place, &key}, member); !ok) return ok;
      }
      out += '}';
      return {};
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        if (auto ok = appendComposeValue(out, ComposePlace{.parent = &place, .index = i}, v[i]); !ok) return ok;
      }
      out += ']';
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

size_t writtenKeyChars(std::string_view key) {
  std::string written;
  if (!appendComposeString(written, ComposePlace{}, key)) return key.size() + 2;
  return composeCharCount(written);
}

Result<std::string> composeFileText(const json& tree) {
  std::string out;
  if (auto ok = appendComposeValue(out, ComposePlace{}, tree); !ok) return fail(ok.error());
  out += '\n';
  if (out.size() > kMaxComposeFileBytes) return composeFileTooLarge();
  return out;
}

}  // namespace tessal::compose
