/*
 * Runs the configured launchctl program with a 30-second deadline and the caller's stop token,
 * merging its stdout and stderr. output returns that text and run discards it; targets are built
 * from the stored uid.
 */
#include "agent/internal/runtime/system/launchctl.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/process.h"
#include "common/trim_space.h"

namespace tessal::system {

// An empty TESSAL_LAUNCHCTL counts as unset.
Launchctl Launchctl::fromEnvironment() {
  const char* program = std::getenv(std::string(kLaunchctlVariable).c_str());
  return Launchctl(program != nullptr && *program != '\0' ? program : std::string(kDefaultLaunchctl), ::getuid());
}

std::string Launchctl::guiDomain() const { return fmt::format("gui/{}", uid_); }

std::string Launchctl::serviceTarget(std::string_view label) const {
  return fmt::format("gui/{}/{}", uid_, label);
}

Result<std::string> Launchctl::output(std::stop_token stop, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{program_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The error keeps the cause chained and names the arguments without the program path.
  auto failure = [&args](const Error& cause, std::string_view out) {
    return fail(Error(fmt::format("launchctl {}: {} ({})", fmt::join(args, " "), cause.message(), trimSpace(out)),
                      cause));
  };
  auto result = runProcess(argv, {.timeout = kLaunchctlTimeout, .combineOutput = true}, stop);
  // When the process could not be run, there is no output to show, so the parentheses stay empty.
  if (!result) return failure(result.error(), "");
  // A non-zero exit carries the trimmed combined output, e.g. "exit status 5 (Bootstrap failed:
  // ...)".
  if (auto exited = result->exitStatus(); !exited) return failure(exited.error(), result->output);
  return std::move(result->output);
}

Status Launchctl::run(std::stop_token stop, const std::vector<std::string>& args) const {
  auto out = output(stop, args);
  if (!out) return fail(out.error());
  return {};
}

}  // namespace tessal::system
