#include "Platform/desktop_exec.h"

namespace tessal::app {

namespace {

// One argument as the Exec rules want it: in double quotes when it holds a
// reserved character, with ", `, $ and \ escaped inside them; "%" doubled
// unless it begins a field code the caller wrote on purpose.
std::string execWord(std::string_view word, bool literalPercent) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  const bool quote = word.find_first_of(reserved) != std::string_view::npos;
  if (quote) quoted += '"';
  for (char c : word) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
    if (c == '%' && literalPercent) quoted += '%';
  }
  if (quote) quoted += '"';
  return quoted;
}

// The entry format's own escapes for a string value.
std::string escapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktopExecValue(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  // sh names the program "$0" and hands it the arguments that follow.
  if (program.find('%') != std::string_view::npos) line = "/bin/sh -c " + execWord("exec \"$0\" \"$@\"", false) + ' ';
  line += execWord(program, true);
  for (const auto& arg : args) line += ' ' + execWord(arg, false);
  return escapeValue(line);
}

std::string handlerDesktopEntry(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tessal\n"
         "Comment=Host apps on this computer\n"
         "Exec=" +
         desktopExecValue(program, {"%u"}) +
         "\n"
         "Terminal=false\n"
         "Categories=Network;\n"
         "MimeType=x-scheme-handler/tessal;\n";
}

}  // namespace tessal::app
