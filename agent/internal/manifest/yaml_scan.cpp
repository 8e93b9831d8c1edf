#include "agent/internal/manifest/yaml_scan.h"

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "agent/internal/manifest/limits.h"
#include "common/utf8.h"

namespace tessal::manifest {
namespace {

struct Size {
  size_t values = 0;
  size_t bytes = 0;
};

// Line breaks and marks that yaml-cpp reads as text inside a line while other
// YAML readers (compose's among them) end the line there, so a comment could
// hide what follows from one reader and not from the other.
std::optional<std::string_view> lineBreakName(uint32_t cp, size_t offset) {
  switch (cp) {
    case 0x85: return "U+0085 (next line)";
    case 0x2028: return "U+2028 (line separator)";
    case 0x2029: return "U+2029 (paragraph separator)";
    // Only a mark at the very start is the encoding's signature.
    case 0xFEFF:
      if (offset > 0) return "U+FEFF (byte order mark) past the start of the text";
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The text must be UTF-8 and may end a line only with "\n" or "\r\n". UTF-8
// is required because yaml-cpp takes a text with a NUL or a UTF-16 mark among
// its first bytes for UTF-16 or UTF-32, where none of the checks here would
// see its characters.
Status checkCharacters(std::string_view text) {
  size_t line = 1;
  auto refuse = [&line](std::string_view what) {
    return fail(fmt::format("yaml: line {}: {} is not allowed", line, what));
  };
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte == '\n') ++line;
      if (byte == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
        return refuse("U+000D (carriage return) without a line feed after it");
      }
      if (byte == 0) return refuse("U+0000 (null)");
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t length = utf8::validRuneLength(text, i, cp);
    if (length == 0) return fail(fmt::format("yaml: line {}: byte 0x{:02x} is not UTF-8", line, byte));
    if (auto name = lineBreakName(cp, i)) return refuse(*name);
    i += length;
  }
  return {};
}

// Keeps a running total of the expanded document. A node's own size is the
// growth of the total between its start and its end, remembered under its
// anchor so that each alias adds it again. Mapping keys must be scalars:
// every reader turns a mapping or list key into some text of its own, and a
// key built from keys grows with every level.
class ExpansionCounter final : public YAML::EventHandler {
 public:
  explicit ExpansionCounter(std::string_view bytes) : bytes_(bytes) {}

  size_t documents() const { return documents_; }

  void OnDocumentStart(const YAML::Mark& mark) override {
    // yaml-cpp reads a "," it cannot take (one that begins the text) as an
    // empty document, again and again, never past it.
    if (documents_ > 0 && mark.pos == lastStart_) {
      const size_t at = static_cast<size_t>(mark.pos);
      throw YAMLRefusal{markText(mark) + (at < bytes_.size() ? quote(bytes_.substr(at, 1)) : std::string("the end")) +
                        " cannot begin a document"};
    }
    lastStart_ = mark.pos;
    ++documents_;
    // Anchor numbers start again in every document.
    anchored_.clear();
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    takePosition();
    leaf(anchor, 0);
  }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    takePosition();
    leaf(anchor, value.size());
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const bool key = takePosition();
    for (const auto& node : open_) {
      if (node.anchor == anchor) throw YAMLRefusal{markText(mark) + "alias refers to the node that holds it"};
    }
    // The reader has refused an unknown anchor before this event.
    const Named& named = anchored_.at(anchor);
    if (key && !named.scalar) throw YAMLRefusal{markText(mark) + "mapping key is an alias of a mapping or list"};
    add(named.size);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    if (takePosition()) throw YAMLRefusal{markText(mark) + "mapping key is a list"};
    start(anchor, false);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    if (takePosition()) throw YAMLRefusal{markText(mark) + "mapping key is a mapping"};
    start(anchor, true);
  }
  void OnMapEnd() override { end(); }

 private:
  struct OpenNode {
    YAML::anchor_t anchor;
    Size before;
    bool mapping;
    bool keyNext;  // of a mapping: its next node is a key
  };
  struct Named {
    Size size;
    bool scalar;
  };

  // Whether the node that starts now is a key of the innermost open mapping;
  // that mapping then expects the other of key and value.
  bool takePosition() {
    if (open_.empty() || !open_.back().mapping) return false;
    OpenNode& parent = open_.back();
    parent.keyNext = !parent.keyNext;
    return !parent.keyNext;
  }
  void leaf(YAML::anchor_t anchor, size_t bytes) {
    const Size before = total_;
    add({1, bytes});
    remember(anchor, before, true);
  }
  void start(YAML::anchor_t anchor, bool mapping) {
    open_.push_back({anchor, total_, mapping, true});
    add({1, 0});
  }
  void end() {
    const OpenNode node = open_.back();
    open_.pop_back();
    remember(node.anchor, node.before, false);
  }
  void remember(YAML::anchor_t anchor, Size before, bool scalar) {
    if (anchor == YAML::NullAnchor) return;
    anchored_[anchor] = {{total_.values - before.values, total_.bytes - before.bytes}, scalar};
  }
  // Each addition is at most one bound, checked at once, so the sums stay far
  // from overflowing.
  void add(Size size) {
    total_.values += size.values;
    total_.bytes += size.bytes;
    if (total_.values > kMaxYAMLValues) {
      throw YAMLRefusal{fmt::format("document expands to more than {} values", kMaxYAMLValues)};
    }
    if (total_.bytes > kMaxExpandedBytes) {
      throw YAMLRefusal{fmt::format("document expands to more than {} bytes", kMaxExpandedBytes)};
    }
  }

  std::string_view bytes_;
  int lastStart_ = -1;  // where the last document began
  size_t documents_ = 0;
  Size total_;
  std::vector<OpenNode> open_;
  std::map<YAML::anchor_t, Named> anchored_;
};

}  // namespace

std::string markText(const YAML::Mark& mark) {
  return mark.is_null() ? "" : fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

Result<YAMLScan> scanYAML(std::string_view bytes) {
  if (auto checked = checkCharacters(bytes); !checked) return fail(checked.error());
  return readingYAML([&]() -> Result<YAMLScan> {
    std::istringstream in{std::string(bytes)};
    YAML::Parser parser(in);
    ExpansionCounter counter(bytes);
    while (parser.HandleNextDocument(counter)) {
    }
    return YAMLScan{.documents = counter.documents()};
  });
}

}  // namespace tessal::manifest
