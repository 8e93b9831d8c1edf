#pragma once
// The device owner's confirmation before the app removes this computer from
// the account or deletes data of an earlier set-up. On Linux that is polkit:
// pkcheck asks the desktop's authentication agent for the user's own
// password on one of the two actions the helper's installer lays down.
// Where that cannot be asked at all (no pkcheck, no actions, no agent, no
// answer) the outcome is `unavailable` with a line naming what is missing:
// the app never asks for a password itself, and never goes on without one.

#include <unistd.h>

#include <QString>
#include <filesystem>
#include <string_view>

#include "Core/scheduler.h"
#include "Core/task.h"

namespace tessal::app {

enum class OwnerAuthAction { clearLeftovers, leaveAccount };

struct OwnerAuthOutcome {
  enum class Kind { authorised, refused, unavailable };
  Kind kind = Kind::refused;
  // unavailable only: the line shown under the confirmation.
  QString message;

  bool operator==(const OwnerAuthOutcome&) const = default;
};

class OwnerAuthenticator {
 public:
  virtual ~OwnerAuthenticator() = default;
  // Waits as long as the owner takes to answer; never fails otherwise.
  virtual Task<OwnerAuthOutcome> authenticate(OwnerAuthAction action) = 0;
};

// Where Debian installs pkcheck. It is never looked up on PATH: a folder
// there that the user (or anything running as the user) can write could
// answer "authorised".
inline constexpr std::string_view kPkcheckPath = "/usr/bin/pkcheck";

// pkcheck on the app's own process, named by pid, start time and uid so that
// a reused pid cannot pass. It runs off the main thread and must outlive the
// tasks it returns. An app running as root is authorised without asking:
// polkit grants root every action, so a polkit that does not answer would
// only stand in its way.
class PolkitAuthenticator final : public OwnerAuthenticator {
 public:
  explicit PolkitAuthenticator(Scheduler& scheduler, std::filesystem::path policyFile = defaultPolicyFile(),
                               std::filesystem::path pkcheck = kPkcheckPath, uid_t effectiveUser = ::geteuid());

  Task<OwnerAuthOutcome> authenticate(OwnerAuthAction action) override;

  static std::filesystem::path defaultPolicyFile();

 private:
  Scheduler& scheduler_;
  std::filesystem::path policyFile_;
  std::filesystem::path pkcheck_;
  uid_t effectiveUser_;
};

}  // namespace tessal::app
