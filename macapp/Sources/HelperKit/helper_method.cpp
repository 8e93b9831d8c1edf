/*
 * Maps each HelperMethod to its wire string and back by searching the list of all methods.
 */
#include "macapp/Sources/HelperKit/helper_method.h"

namespace tessal::helperkit {

std::string_view wireName(HelperMethod method) {
  switch (method) {
    case HelperMethod::systemStatus: return "systemStatus";
    case HelperMethod::tunnelStart: return "tunnelStart";
    case HelperMethod::tunnelStop: return "tunnelStop";
    case HelperMethod::tunnelStatus: return "tunnelStatus";
  }
  // Reached only for a value outside the four enumerators, which then gets an empty name.
  return {};
}

std::optional<HelperMethod> helperMethodFromWireName(std::string_view name) {
  // A linear search over the four; an unknown or empty name gives nullopt.
  for (HelperMethod method : allHelperMethods) {
    if (wireName(method) == name) return method;
  }
  return std::nullopt;
}

}  // namespace tessal::helperkit
