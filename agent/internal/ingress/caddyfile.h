#pragma once
// The reverse proxy's whole configuration, rendered from the stored domains,
// bindings and services. Pure: the same rows, ports and gateway give the
// same text.
//
// A domain whose stored values cannot be written safely (a name that is not
// a hostname, a path prefix or an upstream target outside their rules, an id,
// a service name or a target type that would break a quoted text or hold a
// Caddy placeholder) gets no site block and status "error", so one bad row
// never breaks or changes the other domains' sites and no stored text is
// ever filled in by Caddy.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/internal/logging/logger.h"
#include "agent/internal/store/records.h"

namespace tessal::ingress {

// How long Caddy lets open requests finish when it stops or reloads, before
// it closes them: a held request keeps the domains down no longer than this
// on a restart.
inline constexpr std::chrono::seconds kProxyGracePeriod{3};

struct RenderInput {
  std::vector<store::Domain> domains;
  std::vector<store::IngressBinding> bindings;
  std::vector<store::InstanceService> services;
  int httpPort = 80;    // 0 counts as 80
  int httpsPort = 443;  // 0 counts as 443
  std::string hostGateway;
  // The id of the agent's local authority (local_authority.h), whose files
  // the proxy reads from kProxyAuthorityDir; empty: Caddy makes its own.
  std::string authorityId;
};

struct RenderSummary {
  int domains = 0;  // site blocks written
  int bound = 0;    // of those, bound to an upstream
  std::map<std::string, std::string> status;
  std::map<std::string, std::string> lastError;  // only for "error"
  std::vector<int64_t> localPorts;               // in the order met, duplicates kept
};

struct Rendered {
  std::string text;
  RenderSummary summary;
};

// Warnings for skipped or refused domains go to `log`.
Rendered renderCaddyfile(const RenderInput& in, const logging::Logger& log);

}  // namespace tessal::ingress
