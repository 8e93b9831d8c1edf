#pragma once
// A text as a YAML double-quoted scalar that reads back unchanged: backslash
// and double quote escaped, every control character (C0, DEL, C1) and the
// line and paragraph separators written as escapes, invalid UTF-8 bytes as
// U+FFFD. A value could otherwise end its scalar or add keys to the file.

#include <string>
#include <string_view>

namespace tessal::app {

std::string yamlQuoted(std::string_view text);

}  // namespace tessal::app
