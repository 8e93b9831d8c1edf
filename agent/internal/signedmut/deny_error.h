#pragma once
// The refusal of a signed change: one of eight reason codes and the error
// that says why. The code is what travels back to the cloud and into the
// audit op; the message is for the audit entry and the log.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::signedmut {

inline constexpr std::string_view kDenyMalformed = "deny_malformed";
inline constexpr std::string_view kDenyUntrustedKey = "deny_untrusted_key";
inline constexpr std::string_view kDenySig = "deny_sig";
inline constexpr std::string_view kDenyDeviceMismatch = "deny_device_mismatch";
inline constexpr std::string_view kDenyFutureIat = "deny_future_iat";
inline constexpr std::string_view kDenyExpired = "deny_expired";
inline constexpr std::string_view kDenyWindow = "deny_window";
inline constexpr std::string_view kDenyReplay = "deny_replay";

struct DenyError {
  std::string Reason;  // one of the kDeny* codes
  Error Err;           // the underlying error

  // "<reason>: <underlying message>"
  std::string message() const;
  // The same as an Error whose cause is Err.
  Error toError() const;
};

}  // namespace tessal::signedmut
