/*
 * Formats a refusal as text, or as an Error wrapping its cause.
 */
#include "agent/internal/signedmut/deny_error.h"

namespace tessal::signedmut {

std::string DenyError::message() const { return Reason + ": " + Err.message(); }

Error DenyError::toError() const { return wrap(Reason, Err); }

}  // namespace tessal::signedmut
