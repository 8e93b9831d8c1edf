#pragma once
// The service manager's command-line tool, as the host-service driver uses
// it in the user's gui domain. The program is the one named by
// TESSAL_LAUNCHCTL ("/bin/launchctl" when unset or empty); on Linux that is
// the stand-in from tools/launchctl. Every call has a deadline.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessal::system {

inline constexpr std::string_view kLaunchctlVariable = "TESSAL_LAUNCHCTL";
inline constexpr std::string_view kDefaultLaunchctl = "/bin/launchctl";
inline constexpr std::chrono::seconds kLaunchctlTimeout{30};

class Launchctl {
 public:
  explicit Launchctl(std::string program, unsigned uid) : program_(std::move(program)), uid_(uid) {}
  // TESSAL_LAUNCHCTL and this process's real user id.
  static Launchctl fromEnvironment();

  // "gui/<uid>" and "gui/<uid>/<label>".
  std::string guiDomain() const;
  std::string serviceTarget(std::string_view label) const;

  // Runs the tool and gives its standard output and error together.
  // Failure: "launchctl <args joined by spaces>: <cause> (<trimmed output>)".
  [[nodiscard]] Result<std::string> output(std::stop_token stop, const std::vector<std::string>& args) const;
  [[nodiscard]] Status run(std::stop_token stop, const std::vector<std::string>& args) const;

 private:
  std::string program_;
  unsigned uid_;
};

}  // namespace tessal::system
