#pragma once
// Go's regexp.QuoteMeta, for texts that a Go peer (the container engine's
// name filter) reads as a regular expression.

#include <string>
#include <string_view>

namespace tessal {

// The text with each of \.+*?()|[]{}^$ behind a backslash, so that as a
// pattern it matches only itself: an id holding "." or "*" can never match
// another's name.
std::string quoteMeta(std::string_view text);

}  // namespace tessal
