#include "agent/internal/manifest/yaml_scan.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "agent/internal/manifest/limits.h"

namespace tessal::manifest {
namespace {

struct Size {
  size_t values = 0;
  size_t bytes = 0;
};

// Keeps a running total of the expanded document. A node's own size is the
// growth of the total between its start and its end, remembered under its
// anchor so that each alias adds it again.
class ExpansionCounter final : public YAML::EventHandler {
 public:
  size_t documents() const { return documents_; }

  void OnDocumentStart(const YAML::Mark&) override {
    ++documents_;
    // Anchor numbers start again in every document.
    anchored_.clear();
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, 0); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    leaf(anchor, value.size());
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    for (const auto& node : open_) {
      if (node.anchor == anchor) throw YAMLRefusal{markText(mark) + "alias refers to the node that holds it"};
    }
    // The reader has refused an unknown anchor before this event.
    add(anchored_.at(anchor));
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    start(anchor);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    start(anchor);
  }
  void OnMapEnd() override { end(); }

 private:
  struct OpenNode {
    YAML::anchor_t anchor;
    Size before;
  };

  void leaf(YAML::anchor_t anchor, size_t bytes) {
    const Size before = total_;
    add({1, bytes});
    remember(anchor, before);
  }
  void start(YAML::anchor_t anchor) {
    open_.push_back({anchor, total_});
    add({1, 0});
  }
  void end() {
    const OpenNode node = open_.back();
    open_.pop_back();
    remember(node.anchor, node.before);
  }
  void remember(YAML::anchor_t anchor, Size before) {
    if (anchor != YAML::NullAnchor) anchored_[anchor] = {total_.values - before.values, total_.bytes - before.bytes};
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

  size_t documents_ = 0;
  Size total_;
  std::vector<OpenNode> open_;
  std::map<YAML::anchor_t, Size> anchored_;
};

}  // namespace

std::string markText(const YAML::Mark& mark) {
  return mark.is_null() ? "" : fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

Result<YAMLScan> scanYAML(std::string_view bytes) {
  return readingYAML([&]() -> Result<YAMLScan> {
    std::istringstream in{std::string(bytes)};
    YAML::Parser parser(in);
    ExpansionCounter counter;
    while (parser.HandleNextDocument(counter)) {
    }
    return YAMLScan{.documents = counter.documents()};
  });
}

}  // namespace tessal::manifest
