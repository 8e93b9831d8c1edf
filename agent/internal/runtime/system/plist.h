#pragma once
// The LaunchAgent property list of one host service: the program and its
// arguments, its environment (keys in ascending byte order, left out when
// empty), RunAtLoad and KeepAlive, and the two output files.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessal::system {

struct PlistInput {
  std::string label;
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string stdoutPath;
  std::string stderrPath;
};

std::string renderPlist(const PlistInput& in);

// &, <, >, " and ' as XML entities, in one pass.
std::string xmlEscape(std::string_view text);

}  // namespace tessal::system
