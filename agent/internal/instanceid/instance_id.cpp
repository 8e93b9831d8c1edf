#include "agent/internal/instanceid/instance_id.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/internal/ingress/proxy_names.h"

namespace tessal::instanceid {
namespace {

constexpr size_t kMaxLength = 63;

// The engine objects the agent names for itself.
constexpr std::string_view kAgentObjects[] = {ingress::kProxyName, ingress::kProxyVolume, ingress::kEdgeNetwork};

bool allowed(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

Status Validate(std::string_view id) {
  // A long id is cut in the text: it goes back to whoever sent it.
  const std::string shown = quote(id.substr(0, kMaxLength + 1)) + (id.size() > kMaxLength + 1 ? "..." : "");
  if (id.empty() || id.size() > kMaxLength || id.front() == '-' || !std::ranges::all_of(id, allowed)) {
    return fail(fmt::format("invalid instance id {}: use 1 to {} lower-case letters, digits and \"-\", not beginning "
                            "with \"-\"",
                            shown, kMaxLength));
  }
  const std::string named = "tessal-" + std::string(id);
  if (std::ranges::find(kAgentObjects, std::string_view(named)) != std::end(kAgentObjects)) {
    return fail(fmt::format("invalid instance id {}: {} is the name of one of the agent's own objects", shown,
                            quote(named)));
  }
  return {};
}

}  // namespace tessal::instanceid
