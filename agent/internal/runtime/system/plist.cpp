/*
 * Builds the XML text of a launchd property list from a PlistInput. renderPlist writes it one line
 * at a time through a local helper: indent, fixed markup, the escaped value, then closing markup.
 * xmlEscape is applied to every string that comes from the input. The output starts with the XML
 * declaration and DOCTYPE, and the program opens the ProgramArguments array ahead of its
 * arguments. EnvironmentVariables appears only when env is non-empty, and RunAtLoad and KeepAlive
 * are always true.
 */
#include "agent/internal/runtime/system/plist.h"

namespace tessal::system {

std::string xmlEscape(std::string_view text) {
  std::string out;
  // Reserving text.size() is exact when nothing needs escaping; each escaped character adds more,
  // e.g. "a<b" becomes "a&lt;b", six characters.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string renderPlist(const PlistInput& in) {
  std::string out;
  // Only value goes through xmlEscape; open and close are written raw, so they must hold markup
  // alone.
  auto line = [&out](std::string_view indent, std::string_view open, std::string_view value = {},
                     std::string_view close = {}) {
    out += indent;
    out += open;
    out += xmlEscape(value);
    out += close;
    out += '\n';
  };
  line("", R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line("", R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  line("", R"(<plist version="1.0">)");
  line("", "<dict>");
  line("  ", "<key>Label</key><string>", in.label, "</string>");
  line("  ", "<key>ProgramArguments</key>");
  line("  ", "<array>");
  line("    ", "<string>", in.program, "</string>");
  for (const auto& arg : in.args) line("    ", "<string>", arg, "</string>");
  line("  ", "</array>");
  if (!in.env.empty()) {
    line("  ", "<key>EnvironmentVariables</key>");
    line("  ", "<dict>");
    for (const auto& [key, value] : in.env) {
      // The key is part of the raw open text, so it is escaped here by hand; std::map hands out
      // keys in ascending byte order.
      line("    ", "<key>" + xmlEscape(key) + "</key><string>", value, "</string>");
    }
    line("  ", "</dict>");
  }
  line("  ", "<key>RunAtLoad</key><true/>");
  line("  ", "<key>KeepAlive</key><true/>");
  line("  ", "<key>StandardOutPath</key><string>", in.stdoutPath, "</string>");
  line("  ", "<key>StandardErrorPath</key><string>", in.stderrPath, "</string>");
  line("", "</dict>");
  line("", "</plist>");
  return out;
}

}  // namespace tessal::system
