#pragma once
// The enumerated fields of the local API's requests, checked before anything
// reaches the store, so that a wrong value is answered with the field and
// its allowed values instead of the schema's CHECK failure.

#include <span>
#include <string_view>

#include "agent/internal/store/records.h"
#include "common/error.h"

namespace tessal::ipc {

using Allowed = std::span<const std::string_view>;

inline constexpr std::string_view kRuntimes[] = {store::RuntimeContainer, store::RuntimeCompose, store::RuntimeSystem};
inline constexpr std::string_view kDesiredStates[] = {store::DesiredInstalled, store::DesiredStopped,
                                                      store::DesiredRemoved};
inline constexpr std::string_view kDomainStatuses[] = {"pending", "claiming", "ready", "error"};
inline constexpr std::string_view kBindingModes[] = {"root", "path"};
inline constexpr std::string_view kServiceTargetTypes[] = {"host_port", "docker_dns", "unix_socket"};

// Passes a value of `allowed`, and the empty value, which each route treats
// on its own (a default, or the store's "required" refusal). Error:
// "<field> must be 'a', 'b' or 'c', got <value quoted>".
[[nodiscard]] Status checkEnumField(std::string_view field, std::string_view value, Allowed allowed);

}  // namespace tessal::ipc
