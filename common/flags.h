#pragma once
// Command-line flags with the rules of Go's flag package, so the agent's
// command line reads exactly as the desktop app and scripts write it:
//   -name value, -name=value, --name value, --name=value; a bool flag takes a
//   value only after "=" (-once alone is true); parsing stops at the first
//   argument that is not a flag ("-" counts as one) or after "--".
//
//   flags::FlagSet fs("tessal-agent");
//   std::string config;
//   fs.stringVar(config, "config", "", "path to agent.yml");
//   if (auto st = fs.parse(args); !st) return tessal::is(st.error(), flags::ErrHelp) ? 0 : 2;

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessal::flags {

// Returned by parse for -h, -help, --help (when no such flag is defined);
// the usage has been printed.
inline constexpr Sentinel ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  // The name appears in the usage header: "Usage of <name>:".
  explicit FlagSet(std::string name);

  // Each binds a flag to the target, which must outlive the FlagSet; the
  // target gets the default at once. Defining a name twice aborts.
  void stringVar(std::string& target, std::string name, std::string defaultValue, std::string usage);
  void boolVar(bool& target, std::string name, bool defaultValue, std::string usage);
  void intVar(int64_t& target, std::string name, int64_t defaultValue, std::string usage);
  void durationVar(std::chrono::nanoseconds& target, std::string name, std::chrono::nanoseconds defaultValue,
                   std::string usage);

  // Parses the arguments after the program name. On an error the error line
  // and the usage go to the output and the error comes back (exit status 2
  // by convention); for help the usage alone and ErrHelp (status 0).
  [[nodiscard]] Status parse(const std::vector<std::string>& arguments);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& args() const { return rest_; }

  // Where usage and errors go; std::cerr unless set.
  void setOutput(std::ostream& out) { out_ = &out; }
  // "Usage of <name>:" and then printDefaults.
  void usage() const;
  // Every flag in name order: "  -name type\n    \thelp (default ...)".
  void printDefaults() const;

 private:
  enum class Kind { String, Bool, Int, Duration };
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    Kind kind;
    // Empty on success, else the reason ("parse error", "value out of range").
    std::function<std::string(std::string_view)> set;
  };

  void define(Flag flag);
  const Flag* find(std::string_view name) const;
  // One argument (plus its value); false when parsing should stop.
  [[nodiscard]] Result<bool> parseOne(std::vector<std::string>::const_iterator& it,
                                      std::vector<std::string>::const_iterator end);
  Error failure(std::string message) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::ostream* out_;
};

}  // namespace tessal::flags
