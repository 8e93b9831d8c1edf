#include "agent/internal/signedmut/canonical.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/plain_run.h"
#include "common/utf8.h"

namespace tessal::signedmut {

namespace {

using Value = nlohmann::ordered_json;

constexpr int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
constexpr char kHex[] = "0123456789abcdef";

Status validateUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8::validRuneLength(s, i, cp);
    if (len == 0) return fail("invalid UTF-8 in JSON string");
    i += len;
  }
  return {};
}

// JavaScript's ordering of member names (by UTF-16 code units) on validated
// UTF-8, without converting. UTF-8 bytes sort as code points, which differ
// from UTF-16 units only where a code point above U+FFFF (lead byte F0-F4, a
// surrogate pair from D800 on) meets one of U+E000-U+FFFF (lead byte EE or
// EF). The first differing bytes are lead bytes of both or continuation
// bytes of both, since the names agree up to there.
bool utf16Less(std::string_view a, std::string_view b) {
  auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (x == a.end() || y == b.end()) return a.size() < b.size();
  auto p = static_cast<unsigned char>(*x);
  auto q = static_cast<unsigned char>(*y);
  auto fromE000ToFFFF = [](unsigned char lead) { return lead == 0xEE || lead == 0xEF; };
  if (p >= 0xF0 && fromE000ToFFFF(q)) return true;
  if (q >= 0xF0 && fromE000ToFFFF(p)) return false;
  return p < q;
}

// One pass that validates and escapes; unescaped runs are copied whole.
Status writeJCSString(std::string& out, std::string_view s) {
  out += '"';
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = json::plainRunEnd(s, 0); i < s.size(); i = json::plainRunEnd(s, i)) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      uint32_t cp = 0;
      size_t len = utf8::validRuneLength(s, i, cp);
      if (len == 0) return fail("invalid UTF-8 in JSON string");
      i += len;
      continue;
    }
    out.append(s.substr(run, i - run));
    run = ++i;
    switch (b) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  out.append(s.substr(run));
  out += '"';
  return {};
}

Status writeInteger(std::string& out, int64_t n) {
  if (n < -kMaxSafeInteger || n > kMaxSafeInteger) {
    return fail(fmt::format("integer {} outside JS safe range", n));
  }
  out += std::to_string(n);
  return {};
}

// A member of an object being written, in the order it is written.
struct Member {
  const std::string* name;
  const Value* value;
};

// `sorting` holds the members of every object being written, innermost
// last, so that one buffer serves all of them.
Status writeCanonical(std::string& out, const Value& v, std::vector<Member>& sorting) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return {};
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case Value::value_t::number_integer: return writeInteger(out, v.get<int64_t>());
    case Value::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(kMaxSafeInteger)) {
        return fail(fmt::format("integer {} outside JS safe range", u));
      }
      return writeInteger(out, static_cast<int64_t>(u));
    }
    case Value::value_t::string: return writeJCSString(out, v.get_ref<const std::string&>());
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (auto written = writeCanonical(out, element, sorting); !written) return written;
      }
      out += ']';
      return {};
    }
    case Value::value_t::object: {
      size_t start = sorting.size();
      for (auto member = v.begin(); member != v.end(); ++member) {
        const std::string& name = member.key();
        if (auto valid = validateUTF8(name); !valid) return valid;
        sorting.push_back({&name, &member.value()});
      }
      std::sort(sorting.begin() + static_cast<ptrdiff_t>(start), sorting.end(),
                [](const Member& a, const Member& b) { return utf16Less(*a.name, *b.name); });
      out += '{';
      // By index: members of nested objects grow the buffer.
      for (size_t i = start; i < sorting.size(); ++i) {
        if (i != start) out += ',';
        Member m = sorting[i];
        if (auto written = writeJCSString(out, *m.name); !written) return written;
        out += ':';
        if (auto written = writeCanonical(out, *m.value, sorting); !written) return written;
      }
      sorting.resize(start);
      out += '}';
      return {};
    }
    case Value::value_t::number_float: return fail("unsupported JSON value of type float64");
    case Value::value_t::binary: return fail("unsupported JSON value of type binary");
    case Value::value_t::discarded: break;
  }
  return fail("unsupported JSON value of type discarded");
}

}  // namespace

Status normalize(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_float:
      // The reader keeps no number text; the value's own form ("1.0",
      // "1000.0") names it well enough.
      return fail(fmt::format("non-integer number {} not allowed in mutations", quote(value.dump())));
    case Value::value_t::number_unsigned:
      if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(fmt::format("non-integer number {} not allowed in mutations",
                                quote(std::to_string(value.get<uint64_t>()))));
      }
      return {};
    case Value::value_t::array:
    case Value::value_t::object:
      for (const auto& element : value) {
        if (auto ok = normalize(element); !ok) return ok;
      }
      return {};
    default: return {};
  }
}

Result<std::string> canonicalize(const Value& value, size_t sizeHint) {
  std::string out;
  out.reserve(sizeHint);
  std::vector<Member> sorting;
  sorting.reserve(32);
  if (auto written = writeCanonical(out, value, sorting); !written) return fail(written.error());
  return out;
}

}  // namespace tessal::signedmut
