#include "common/json.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace tessal::json {

namespace {

// Go's float64 form (encoding/json, "as ES6 number to string"): the shortest
// digits that read back the same, laid out without exponent when
// 1e-6 <= |x| < 1e21, else as d.ddde±XX with "e-0X" shortened to "e-X".
void appendFloat(std::string& out, double f) {
  char buf[64];
  // std::to_chars in fixed form would print the exact value of large
  // integers (1e23 as 99999999999999991611392); Go pads the shortest digits
  // with zeros, so take the shortest digits from the scientific form and lay
  // them out ourselves.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  double magnitude = std::fabs(f);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  std::string_view exp = sci.substr(e + 1);
  if (exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  // Digits d1 d2 ... dn stand for 0.d1d2...dn * 10^point.
  int point = exponent + 1;
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

template <class Int>
void appendInteger(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// strict: refuse what Go refuses; otherwise write null for it.
template <class J>
Status appendValue(std::string& out, const J& v, bool strict) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
      out += "null";
      return {};
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case value_t::number_integer:
      appendInteger(out, v.template get<int64_t>());
      return {};
    case value_t::number_unsigned:
      appendInteger(out, v.template get<uint64_t>());
      return {};
    case value_t::number_float: {
      double f = v.template get<double>();
      if (!std::isfinite(f)) {
        if (strict) {
          return fail(fmt::format("json: unsupported value: {}",
                                  std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
        }
        out += "null";
        return {};
      }
      appendFloat(out, f);
      return {};
    }
    case value_t::string:
      appendString(out, v.template get_ref<const typename J::string_t&>());
      return {};
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = appendValue(out, element, strict); !st) return st;
      }
      out += ']';
      return {};
    }
    case value_t::object: {
      // nlohmann::json keeps members in a std::map ordered by std::less on
      // std::string, which compares bytes as unsigned: Go's map key order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendString(out, it.key());
        out += ':';
        if (auto st = appendValue(out, it.value(), strict); !st) return st;
      }
      out += '}';
      return {};
    }
    case value_t::binary:
    case value_t::discarded:
      break;
  }
  if (strict) return fail("json: unsupported value: binary");
  out += "null";
  return {};
}

template <class J>
Result<std::string> encodeChecked(const J& v) {
  std::string out;
  if (auto st = appendValue(out, v, true); !st) return fail(st.error());
  return out;
}

template <class J>
std::string encodeLenient(const J& v) {
  std::string out;
  (void)appendValue(out, v, false);  // lenient mode never fails
  return out;
}

}  // namespace

Result<std::string> tryEncode(const nlohmann::json& v) { return encodeChecked(v); }
Result<std::string> tryEncode(const nlohmann::ordered_json& v) { return encodeChecked(v); }
std::string encode(const nlohmann::json& v) { return encodeLenient(v); }
std::string encode(const nlohmann::ordered_json& v) { return encodeLenient(v); }

}  // namespace tessal::json
