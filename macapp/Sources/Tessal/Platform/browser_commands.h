#pragma once
// The BROWSER variable's convention (sensible-browser's and Python's
// webbrowser's): a list separated by ":", each entry a command line in which
// "%s" stands for the address, or, where none does, the address is the last
// argument. An entry is split into words here, never by a shell: white space
// separates words, '…' and "…" quote, and a backslash takes the next
// character as it is (in "…" only before " and \). The address takes the
// place of "%s" after the split, so nothing in it is read as syntax.

#include <string>
#include <string_view>
#include <vector>

namespace tessal::app {

// Each command's words, program first, in the list's order. Empty entries
// and entries with an unclosed quote are left out.
std::vector<std::vector<std::string>> browserCommands(std::string_view list, std::string_view address);

}  // namespace tessal::app
