#pragma once
// A word for a POSIX shell, as a command the user copies or one the app
// runs holds it: quoted when it holds anything but plain path characters.

#include <string>
#include <string_view>

namespace tessal::app {

std::string shellWord(std::string_view word);

}  // namespace tessal::app
