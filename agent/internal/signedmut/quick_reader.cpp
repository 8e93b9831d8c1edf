/*
 * Parses JSON text into ordered_json by recursive descent over a string_view with one cursor, as a
 * fast path ahead of json::parse. run reads one value and allows only white space after it. value
 * dispatches on the first byte to object, array, string, literal or number; each of these advances
 * pos_ and answers false on anything it does not handle, leaving its output partly built. Depth
 * counts open containers against maxDepth_. Objects with more than kQuickMaxMembers members or
 * with a repeated name are refused.
 */
#include "agent/internal/signedmut/quick_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

#include "agent/internal/signedmut/plain_run.h"
#include "common/utf8.h"

namespace tessal::signedmut {

namespace {

using Value = nlohmann::ordered_json;

// Every method answers false where json::parse would fail or answer
// differently; the caller then asks json::parse.
class QuickReader {
 public:
  QuickReader(std::string_view text, int maxDepth) : s_(text), maxDepth_(maxDepth) {}

  std::optional<Value> run() {
    Value v;
    // Any false abandons the whole text, and v is discarded, so a partly built value is never
    // returned.
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    // Text after the value, as in "{} {}", is refused.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool consume(char c) {
    if (atEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // `depth` counts the containers open around the value.
  bool value(Value& out, int depth) {
    skipSpace();
    if (atEnd()) return false;
    switch (s_[pos_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true", out, true);
      case 'f': return literal("false", out, false);
      case 'n': return literal("null", out, nullptr);
      // Any other first byte goes to number, stray characters included, and number refuses
      // whatever is not an integer.
      default: return number(out);
    }
  }

  bool object(Value& out, int depth) {
    // value passes depth+1 on entry and the top level is 1, so a container at nesting level
    // maxDepth_ is accepted and one at maxDepth_+1 is refused.
    if (depth > maxDepth_) return false;
    ++pos_;
    out = Value::object();
    // Names are checked for repeats here, so members go straight into the
    // underlying vector instead of through ordered_map's search per insert.
    auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    skipSpace();
    if (consume('}')) return true;
    for (;;) {
      skipSpace();
      // The cap is checked before the next name is read, so once kQuickMaxMembers members are
      // held, one more name fails the object.
      if (atEnd() || s_[pos_] != '"' || members.size() == kQuickMaxMembers) return false;
      if (members.empty()) members.reserve(8);  // most objects of a change fit
      std::string name;
      if (!string(name)) return false;
      for (const auto& member : members) {
        if (member.first == name) return false;
      }
      skipSpace();
      if (!consume(':')) return false;
      Value v;
      // A member value gets its object's depth, and a nested container adds one more on entry.
      if (!value(v, depth)) return false;
      // Appending to the vector directly keeps the members in text order.
      members.emplace_back(std::move(name), std::move(v));
      skipSpace();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  bool array(Value& out, int depth) {
    if (depth > maxDepth_) return false;
    ++pos_;
    out = Value::array();
    auto& elements = out.get_ref<Value::array_t&>();
    skipSpace();
    if (consume(']')) return true;
    for (;;) {
      // emplace_back makes a null element that is then parsed in place.
      if (!value(elements.emplace_back(), depth)) return false;
      skipSpace();
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

  // A string literal starting at the quote at pos_.
  bool string(std::string& out) {
    ++pos_;
    for (;;) {
      // Everything up to the index that plainRunEnd returns is copied unchanged. The byte that
      // stops the run decides what comes next: a quote ends the string, a byte of 0x80 or above
      // must start a valid UTF-8 rune, a backslash starts an escape, and anything else fails.
      size_t end = plainRunEnd(s_, pos_);
      out.append(s_.substr(pos_, end - pos_));
      pos_ = end;
      // The text ended before the closing quote.
      if (atEnd()) return false;
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c >= 0x80) {
        uint32_t cp = 0;
        // validRuneLength returns 0 for an invalid or truncated sequence; a valid rune's bytes are
        // copied as they are.
        size_t len = utf8::validRuneLength(s_, pos_, cp);
        if (len == 0) return false;
        out.append(s_.substr(pos_, len));
        pos_ += len;
      } else if (c != '\\' || !escape(out)) {
        return false;
      }
    }
  }

  // Four hex digits at s_[at..]; -1 when they are not all there.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    const char* end = s_.data() + at + 4;
    unsigned v = 0;
    auto r = std::from_chars(s_.data() + at, end, v, 16);
    // Requiring r.ptr == end means all four hex digits must parse.
    return r.ec == std::errc() && r.ptr == end ? static_cast<int>(v) : -1;
  }

  // A backslash escape at pos_; surrogates only as a pair.
  bool escape(std::string& out) {
    if (pos_ + 1 >= s_.size()) return false;
    char e = s_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': case '\\': case '/': out += e; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int cp = hex4(pos_);
    if (cp < 0) return false;
    pos_ += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      if (cp >= 0xDC00 || pos_ + 2 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
      int low = hex4(pos_ + 2);
      // A -1 from hex4 also fails this range check.
      if (low < 0xDC00 || low >= 0xE000) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos_ += 6;
    }
    utf8::appendRune(out, static_cast<uint32_t>(cp));
    return true;
  }

  template <class T>
  bool literal(std::string_view word, Value& out, T v) {
    // substr stops at the end of the text, so a cut word such as "tru" fails the comparison.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    out = v;
    return true;
  }

  // An integer: -?(0|[1-9][0-9]*) without fraction or exponent, unsigned
  // when not negative, as json::parse types them.
  bool number(Value& out) {
    size_t start = pos_;
    bool negative = consume('-');
    auto isDigit = [&] { return !atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!isDigit()) return false;
    // A leading zero ends the integer, so in "01" the caller finds '1' where it expects ',' or ']'
    // and fails.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (isDigit()) ++pos_;
    }
    // Fractions and exponents are left to json::parse.
    if (!atEnd() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // first includes the '-', so the sign is parsed along with the digits. Values out of range
    // give result_out_of_range and fail. Non-negative values go up to 18446744073709551615 as
    // uint64.
    if (negative) {
      int64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return false;
      out = v;
    } else {
      uint64_t v = 0;
      auto r = std::from_chars(first, last, v);
      if (r.ec != std::errc() || r.ptr != last) return false;
      out = v;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int maxDepth_;
};

}  // namespace

std::optional<nlohmann::ordered_json> quickRead(std::string_view text, int maxDepth) {
  return QuickReader(text, maxDepth).run();
}

}  // namespace tessal::signedmut
