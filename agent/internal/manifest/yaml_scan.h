#pragma once
// A first pass over a YAML text, before any tree is built; every YAML the
// agent reads (manifests, compose bodies, its configuration) goes through it.
// Aliases let a few bytes name one subtree many times and a tree copies every
// use, so what the expanded document would hold is counted here, and a text
// that would grow too large is refused while it is read, in time and memory
// of the order of the text itself. Texts on which YAML readers could disagree
// are refused too: odd line breaks, and mapping keys that are not scalars.

#include <cstddef>
#include <string>
#include <string_view>

#include <yaml-cpp/exceptions.h>

#include "common/error.h"

namespace tessal::manifest {

// Values of the expanded document: every mapping, list and scalar, keys
// included, an alias counting as the whole node it names.
inline constexpr size_t kMaxYAMLValues = size_t{1} << 18;

struct YAMLScan {
  size_t documents = 0;  // 0 for a text of only white space and comments
};

// Errors, each beginning "yaml: ":
// - a character some reader ends a line at and yaml-cpp does not, or a text
//   that is not UTF-8: "yaml: line 3: U+2028 (line separator) is not allowed"
//   (likewise U+0085, U+2029, a carriage return without a line feed after it,
//   a byte order mark past the start, NUL), "yaml: line 2: byte 0xff is not
//   UTF-8";
// - the reader's own ("yaml: line 2, column 3: ..."), and a character it
//   reads nothing from ("yaml: line 1, column 1: \",\" cannot begin a
//   document");
// - a mapping key that is a mapping, a list or an alias of either ("yaml:
//   line 1, column 5: mapping key is a mapping");
// - "document expands to more than 262144 values", "document expands to more
//   than 4194304 bytes" (the text of its scalars, limits.h) and "alias refers
//   to the node that holds it" (such a node would hold itself without end).
[[nodiscard]] Result<YAMLScan> scanYAML(std::string_view bytes);

// "line 3, column 1: " for a mark of the reader; "" for a null mark.
std::string markText(const YAML::Mark& mark);

// A refusal of ours while a text is read (a size bound, a merge key, ...),
// thrown from deep in a reading and turned into an error by readingYAML.
struct YAMLRefusal {
  std::string message;
};

// Runs read(), which gives a Result: a YAMLRefusal and the reader's own
// exceptions become errors beginning "yaml: ", the latter with the position.
template <class Read>
auto readingYAML(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const YAMLRefusal& e) {
    return fail("yaml: " + e.message);
  } catch (const YAML::Exception& e) {
    return fail("yaml: " + markText(e.mark) + e.msg);
  } catch (const std::exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
}

}  // namespace tessal::manifest
