#pragma once
// The user the helper is installed for: pkexec's PKEXEC_UID, which pkexec
// sets from the authorised caller, or --uid for an administrator running the
// installer directly. When both are given they must name the same user, so a
// caller cannot add somebody else to the allow-list behind pkexec's prompt.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "common/error.h"

namespace tessal::helperinstall {

// Errors: "no caller uid (run through pkexec or pass --uid)",
// "<source> is not a uid: \"x\"", "--uid A and PKEXEC_UID B name different users".
[[nodiscard]] Result<uid_t> callerUid(std::optional<std::string_view> flagUid,
                                      std::optional<std::string_view> pkexecUid);

}  // namespace tessal::helperinstall
