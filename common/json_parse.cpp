#include "common/json.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <charconv>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <locale.h>

#include "common/plain_run.h"
#include "common/utf8.h"

namespace tessal::json {

namespace {

using nlohmann::ordered_json;

// Up to this many members, a repeated name is found by comparing it with
// each earlier one: cheaper than hashing for the small objects most texts
// hold. Larger objects index their names.
constexpr size_t kScannedMembers = 32;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as Go's scanner names it in errors: 'x', '\'', '\n', '\x01'.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'': return R"('\'')";
    case '\\': return R"('\\')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case '\t': return R"('\t')";
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Reads a JSON literal with an explicit stack of open containers, so the
// nesting depth costs heap, not call stack. The members and elements of all
// open containers wait on one shared stack and go into a container of their
// exact size when it closes: an object's own vector cannot grow cheaply, as
// its names are const and every element would be copied, values and all.
class Parser {
 public:
  Parser(std::string_view text, ParseOptions opts) : s_(text), opts_(opts) {}

  Result<ordered_json> run() {
    ordered_json value;
    for (;;) {
      // Here a value starts.
      skipSpace();
      if (atEnd()) return fail(std::string(kEndOfInput));
      char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (static_cast<int64_t>(stack_.size()) >= opts_.maxDepth) {
          return fail(fmt::format("json: nesting depth exceeds {}", opts_.maxDepth));
        }
        ++pos_;
        if (stack_.capacity() == 0) {
          // Room for the usual nesting and members at once, instead of
          // growing through every small size.
          stack_.reserve(8);
          open_.reserve(16);
        }
        Frame& frame = stack_.emplace_back(Frame{.start = open_.size(), .object = c == '{'});
        skipSpace();
        if (atEnd()) return fail(std::string(kEndOfInput));
        if (s_[pos_] == (frame.object ? '}' : ']')) {
          ++pos_;
          value = closeTop();
        } else {
          if (frame.object) {
            if (auto st = readKey(); !st) return fail(st.error());
          }
          continue;
        }
      } else if (c == '"') {
        auto text = readString();
        if (!text) return fail(text.error());
        value = std::move(*text);
      } else if (c == 't' || c == 'f' || c == 'n') {
        auto literal = readLiteral();
        if (!literal) return fail(literal.error());
        value = std::move(*literal);
      } else if (c == '-' || isDigit(c)) {
        auto number = readNumber();
        if (!number) return fail(number.error());
        value = std::move(*number);
      } else {
        return fail(invalid("looking for beginning of value"));
      }

      // A value is complete: hand it to its container, closing every
      // container that ends right after it.
      for (;;) {
        if (stack_.empty()) {
          skipSpace();
          if (!atEnd()) return fail(invalid("after top-level value"));
          return value;
        }
        Frame& top = stack_.back();
        if (top.object) {
          open_.back().value = std::move(value);
        } else {
          open_.push_back({.value = std::move(value)});
        }
        skipSpace();
        if (atEnd()) return fail(std::string(kEndOfInput));
        char d = s_[pos_];
        if (d == ',') {
          ++pos_;
          if (top.object) {
            skipSpace();
            if (auto st = readKey(); !st) return fail(st.error());
          }
          break;
        }
        if (d == (top.object ? '}' : ']')) {
          ++pos_;
          value = closeTop();
          continue;
        }
        return fail(invalid(top.object ? "after object key:value pair" : "after array element"));
      }
    }
  }

 private:
  // A member of an open object (its value null until read), or an element
  // of an open array (no name).
  struct Item {
    std::string name;
    ordered_json value;
  };
  // Where each name of a large open object is, by position in the object; a
  // member superseded by a later one of the same name is skipped when the
  // object closes.
  struct NameIndex {
    std::unordered_map<std::string, size_t> position;  // of the member that counts
    std::vector<bool> superseded;                      // may be shorter than the object
  };
  // An open array or object, whose items are open_[start..]; kept small,
  // since a deeply nested text opens one per level.
  struct Frame {
    size_t start = 0;
    bool object = false;
    std::unique_ptr<NameIndex> names;  // objects of over kScannedMembers members only
  };

  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (!atEnd() && isSpace(s_[pos_])) ++pos_;
  }

  // The error for the byte at pos_, or for the end of input.
  Error invalid(std::string_view context) const {
    if (atEnd()) return Error(std::string(kEndOfInput));
    return Error(fmt::format("invalid character {} {}",
                             quoteChar(static_cast<unsigned char>(s_[pos_])), context));
  }

  // Reads `"name" :` and adds the member to the top frame's object.
  Status readKey() {
    if (atEnd()) return fail(std::string(kEndOfInput));
    if (s_[pos_] != '"') return fail(invalid("looking for beginning of object key string"));
    auto name = readString();
    if (!name) return fail(name.error());
    if (auto added = addMember(stack_.back(), std::move(*name)); !added) return added;
    skipSpace();
    if (atEnd()) return fail(std::string(kEndOfInput));
    if (s_[pos_] != ':') return fail(invalid("after object key"));
    ++pos_;
    return {};
  }

  // Opens a member of the top object. An earlier member of the same name
  // is refused (rejectDuplicates) or gives way: removed at once from a
  // small object, marked in a large one.
  Status addMember(Frame& frame, std::string name) {
    auto first = open_.begin() + static_cast<ptrdiff_t>(frame.start);
    size_t count = open_.size() - frame.start;
    if (!frame.names && count == kScannedMembers) {
      frame.names = std::make_unique<NameIndex>();
      frame.names->position.reserve(2 * kScannedMembers);
      for (size_t i = 0; i < count; ++i) frame.names->position.emplace(first[i].name, i);
    }
    if (frame.names) {
      auto [it, added] = frame.names->position.try_emplace(name, count);
      if (!added) {
        if (opts_.rejectDuplicates) return fail(duplicate(name));
        frame.names->superseded.resize(count);
        frame.names->superseded[it->second] = true;
        it->second = count;
      }
    } else {
      auto earlier = std::find_if(first, open_.end(), [&](const Item& item) { return item.name == name; });
      if (earlier != open_.end()) {
        if (opts_.rejectDuplicates) return fail(duplicate(name));
        open_.erase(earlier);
      }
    }
    open_.push_back({.name = std::move(name)});
    return {};
  }

  static Error duplicate(std::string_view name) {
    return Error(fmt::format("json: duplicate member {}", quote(name)));
  }

  // The top container, its items moved off the shared stack.
  ordered_json closeTop() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    auto first = open_.begin() + static_cast<ptrdiff_t>(frame.start);
    size_t count = open_.size() - frame.start;
    ordered_json container;
    if (frame.object) {
      container = ordered_json::object();
      // Names are unique by now, so members go straight into the vector
      // beneath, past ordered_map's search per insert.
      auto& members = static_cast<ordered_json::object_t::Container&>(
          container.get_ref<ordered_json::object_t&>());
      members.reserve(frame.names ? frame.names->position.size() : count);
      for (size_t i = 0; i < count; ++i) {
        if (frame.names && i < frame.names->superseded.size() && frame.names->superseded[i]) continue;
        members.emplace_back(std::move(first[i].name), std::move(first[i].value));
      }
    } else {
      container = ordered_json::array();
      auto& elements = container.get_ref<ordered_json::array_t&>();
      elements.reserve(count);
      for (size_t i = 0; i < count; ++i) elements.push_back(std::move(first[i].value));
    }
    open_.erase(first, open_.end());
    return container;
  }

  // Four hex digits at s_[at..]; -1 when they are not all there.
  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hexValue(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string literal starting at the quote at pos_. Invalid UTF-8 and
  // unpaired surrogate escapes become U+FFFD, as Go decodes them.
  Result<std::string> readString() {
    ++pos_;
    std::string out;
    for (;;) {
      size_t run = plainRunEnd(s_, pos_);
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (atEnd()) return fail(std::string(kEndOfInput));
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail(invalid("in string literal"));
      if (c >= 0x80) {
        uint32_t cp = 0;
        size_t len = utf8::validRuneLength(s_, pos_, cp);
        if (len == 0) {
          out += "\xEF\xBF\xBD";
          ++pos_;
        } else {
          out.append(s_.substr(pos_, len));
          pos_ += len;
        }
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (atEnd()) return fail(std::string(kEndOfInput));
      char e = s_[pos_];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          for (size_t k = 1; k <= 4; ++k) {
            if (pos_ + k >= s_.size()) {
              pos_ = s_.size();
              return fail(std::string(kEndOfInput));
            }
            if (hexValue(s_[pos_ + k]) < 0) {
              pos_ += k;
              return fail(invalid("in \\u hexadecimal character escape"));
            }
          }
          auto cp = static_cast<uint32_t>(hex4(pos_ + 1));
          pos_ += 4;
          if (cp >= 0xD800 && cp < 0xE000) {
            // A high surrogate pairs with an immediately following low one;
            // anything else is U+FFFD and the next escape stands alone.
            int low = -1;
            if (cp < 0xDC00 && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u') {
              low = hex4(pos_ + 3);
            }
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
              pos_ += 6;
            } else {
              cp = 0xFFFD;
            }
          }
          utf8::appendRune(out, cp);
          break;
        }
        default:
          return fail(invalid("in string escape code"));
      }
      ++pos_;
    }
  }

  Result<ordered_json> readLiteral() {
    char c = s_[pos_];
    std::string_view word = c == 't' ? "true" : (c == 'f' ? "false" : "null");
    for (size_t k = 1; k < word.size(); ++k) {
      ++pos_;
      if (atEnd()) return fail(std::string(kEndOfInput));
      if (s_[pos_] != word[k]) {
        return fail(invalid(fmt::format("in literal {} (expecting '{}')", word, word[k])));
      }
    }
    ++pos_;
    if (c == 'n') return ordered_json(nullptr);
    return ordered_json(c == 't');
  }

  // Go's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Result<ordered_json> readNumber() {
    size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) {
      ++pos_;
      if (atEnd()) return fail(std::string(kEndOfInput));
      if (!isDigit(s_[pos_])) return fail(invalid("in numeric literal"));
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    bool integral = true;
    if (!atEnd() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (atEnd()) return fail(std::string(kEndOfInput));
      if (!isDigit(s_[pos_])) return fail(invalid("after decimal point in numeric literal"));
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd()) return fail(std::string(kEndOfInput));
      if (!isDigit(s_[pos_])) return fail(invalid("in exponent of numeric literal"));
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    std::string_view literal = s_.substr(start, pos_ - start);
    const char* first = literal.data();
    const char* last = first + literal.size();
    if (integral) {
      if (negative) {
        int64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc()) return ordered_json(v);
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc()) return ordered_json(v);
      }
    }
    // strtod in the C locale: the agent's locale must not change the
    // decimal point. Underflow gives zero (no error), as in Go.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(literal);
    double d = strtod_l(text.c_str(), nullptr, cLocale);
    if (std::isinf(d)) {
      return fail(fmt::format("json: cannot unmarshal number {} into Go value of type float64", literal));
    }
    return ordered_json(d);
  }

  std::string_view s_;
  size_t pos_ = 0;
  ParseOptions opts_;
  std::vector<Frame> stack_;
  std::vector<Item> open_;  // items of every open container, innermost last
};

}  // namespace

Result<nlohmann::ordered_json> parse(std::string_view text, ParseOptions opts) {
  return Parser(text, opts).run();
}

}  // namespace tessal::json
