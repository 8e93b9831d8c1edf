/*
 * Implements PolkitAuthenticator. An effective root user is authorised at once. Otherwise
 * authenticate checks that pkcheck is executable and that the policy file exists. It then names
 * this process to pkcheck by pid, start time and real uid, runs pkcheck off the main thread with a
 * ten-minute limit, and maps its exit status to an outcome. Every step that cannot produce an
 * answer yields unavailable with a line for the user, never refused.
 */
#include "Platform/owner_authenticator.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Core/user_text.h"
#include "Platform/child_process.h"
#include "common/process.h"
#include "common/read_file.h"
#include "macapp/Sources/TessalHelperInstall/polkit_policy.h"

namespace tessal::app {

namespace {

// Long enough for somebody to type a password.
constexpr std::chrono::minutes kAnswerLimit{10};

OwnerAuthOutcome unavailable(QString missing) { return {OwnerAuthOutcome::Kind::unavailable, std::move(missing)}; }

OwnerAuthOutcome noAnswer() {
  return unavailable(userText("Can't confirm it's you: the polkit service did not answer."));
}

// The start time of this process in clock ticks since boot: field 22 of
// /proc/self/stat, counted after the name, which may hold spaces and ")".
std::optional<std::string> ownStartTime() {
  auto stat = readFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  // The last ')' is taken because the name itself may hold ')'; everything after it is split on
  // whitespace.
  auto nameEnd = stat->rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(nameEnd + 1));
  std::string value;
  // Starting at 2 makes the first token after ')' (field 3) bring the count to 3. The loop stops
  // with field 22 in value; if the text runs out first, field stays below 22 and nothing is
  // returned.
  int field = 2;  // the name's
  while (field < 22 && fields >> value) ++field;
  // An empty or non-numeric field is rejected, so only a tick count reaches the subject.
  bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (field != 22 || !digits) return std::nullopt;
  return value;
}

std::string_view actionId(OwnerAuthAction action) {
  return action == OwnerAuthAction::clearLeftovers ? helperinstall::kClearLeftoversAction
                                                   : helperinstall::kLeaveAccountAction;
}

// pkcheck's exit statuses: 0 authorised, 1 not authorised, 2 no agent to
// ask, 3 dismissed by the user; anything else is a failure of polkit.
OwnerAuthOutcome outcomeOf(const ProcessResult& ended) {
  // Any signal counts as no answer before the exit code is looked at, so a hang-up (signal 1)
  // never reads as exit 1, a refusal.
  if (ended.signal != 0) return noAnswer();
  switch (ended.exitCode) {
    case 0:
      return {OwnerAuthOutcome::Kind::authorised, {}};
    case 1:
    case 3:
      return {OwnerAuthOutcome::Kind::refused, {}};
    case 2:
      return unavailable(userText("Can't confirm it's you: no polkit authentication agent is running."));
    default:
      return noAnswer();
  }
}

}  // namespace

PolkitAuthenticator::PolkitAuthenticator(Scheduler& scheduler, std::filesystem::path policyFile,
                                         std::filesystem::path pkcheck, uid_t effectiveUser)
    : scheduler_(scheduler),
      policyFile_(std::move(policyFile)),
      pkcheck_(std::move(pkcheck)),
      effectiveUser_(effectiveUser) {}

std::filesystem::path PolkitAuthenticator::defaultPolicyFile() { return helperinstall::kPolkitPolicyPath; }

Task<OwnerAuthOutcome> PolkitAuthenticator::authenticate(OwnerAuthAction action) {
  // Root is authorised before pkcheck or the policy file is checked, so it passes even where
  // neither exists.
  if (effectiveUser_ == 0) co_return OwnerAuthOutcome{OwnerAuthOutcome::Kind::authorised, {}};
  if (!isExecutableFile(pkcheck_)) {
    co_return unavailable(userText("Can't confirm it's you: polkit (pkcheck) is not installed."));
  }
  // Without the actions polkit asks nobody, and its refusal would read as the owner's.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(policyFile_, ec)) {
    co_return unavailable(userText(
        "Can't confirm it's you: Tessal's polkit actions are not installed. Set up the background helper first."));
  }
  // Without the start time the subject cannot be named, so the outcome is no answer rather than a
  // check on pid alone.
  auto started = ownStartTime();
  if (!started) co_return noAnswer();
  // The subject takes the form "pid,start,uid", e.g. "4321,987654,1000", using the real uid of
  // this process.
  std::string subject = std::to_string(::getpid()) + "," + *started + "," + std::to_string(::getuid());
  std::vector<std::string> argv{pkcheck_.string(), "--action-id", std::string(actionId(action)),
                                "--process", std::move(subject), "--allow-user-interaction"};
  // argv is moved into the lambda, so the work handed to the other thread owns its arguments.
  auto check = [argv = std::move(argv)] {
    ProcessOptions options;
    options.timeout = kAnswerLimit;
    return runProcess(argv, options);
  };
  auto ended = co_await scheduler_.runOffThread(std::move(check));
  // When the off-thread run yields no result, the outcome is no answer, the same as a polkit
  // failure.
  if (!ended) co_return noAnswer();
  co_return outcomeOf(*ended);
}

}  // namespace tessal::app
