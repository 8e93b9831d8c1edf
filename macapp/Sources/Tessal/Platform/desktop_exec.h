#pragma once
// The Exec value of the app's desktop entries (the tessal: handler and the
// autostart entry), in a form every opener runs: the desktops' own and
// GLib's, which follow the entry rules, and xdg-open's generic mode, which
// splits the line at white space and understands no quotes. So the program
// is quoted only when the rules require it (a plain path stays bare), and a
// path holding "%" becomes an argument of /bin/sh, which execs it: GLib
// looks the first word up before it turns "%%" back into "%", so "%%" there
// names no program. (Not /usr/bin/env: it takes any word holding "=" for a
// variable to set, "--" or not.)

#include <string>
#include <string_view>
#include <vector>

namespace tessal::app {

// program, then each argument as is (field codes such as "%u" included),
// as the Exec key's value with the entry format's string escapes.
std::string desktopExecValue(std::string_view program, const std::vector<std::string>& args);

// The whole handler entry of the bundle: opens "tessal:" addresses with
// program.
std::string handlerDesktopEntry(std::string_view program);

}  // namespace tessal::app
