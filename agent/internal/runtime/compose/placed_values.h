#pragma once
// The values placed into a compose body's tree (values.h), kept out of what
// the agent shows: a refusal of the filled tree and compose's own output both
// reach the instance's error, which goes to the cloud. A value shows as its
// placeholder ("${cfg.NAME}").

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessal::compose {

// Where a value stands in a string of the filled tree.
struct PlacedSpan {
  size_t start;
  size_t end;
  std::string placeholder;  // "${cfg.NAME}"
};

class PlacedValues {
 public:
  // A value as given and in the form it was placed.
  void addValue(std::string_view value, std::string_view placed, std::string_view name);
  // A string of the filled tree that holds values, at `place` as refusals
  // name it ("services.web.environment.A"); a key's place is its member's,
  // `hiddenPlace` the same with the values as placeholders.
  void addString(std::string place, std::string hiddenPlace, bool key, std::string text,
                 std::vector<PlacedSpan> spans);
  // False once more strings were given than are kept.
  bool keepsStrings() const { return !overBudget_; }

  // A refusal of the filled `tree` ("compose body: <place> ...") with values
  // hidden only where it shows the tree's own strings: a place that names a
  // key a value made, and a quoted text that is a string (or a part between
  // ":", "=", "," or white space) on the line of the place the refusal
  // names, before its explanation (" (" or " — "). The refusal's own words
  // stay as they are, even where a value reads the same.
  [[nodiscard]] std::string hideInRefusal(std::string_view message, const nlohmann::json& tree) const;
  // Another program's text with every value hidden wherever it stands; a
  // value of a few characters only where it stands apart from a word, and
  // one of them without a letter or digit (" ", ":") only as all a pair of
  // quotes holds, so the program's own words stay readable.
  [[nodiscard]] std::string hideEverywhere(std::string text) const;

 private:
  struct PlacedString {
    std::string place;
    std::string hiddenPlace;
    bool key;
    std::string text;
    std::vector<PlacedSpan> spans;
  };

  std::string hideQuoted(std::string_view quoted, const std::vector<const PlacedString*>& scope) const;

  std::map<std::string, std::string> placeholderOf_;  // a value's text -> its placeholder
  std::vector<PlacedString> strings_;
  size_t stringBytes_ = 0;
  bool overBudget_ = false;  // too many strings kept: hideInRefusal hides everywhere
};

}  // namespace tessal::compose
