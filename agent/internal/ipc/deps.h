#pragma once
// What the route handlers share: the store, the reconciler, the audit writer,
// the logger, the clock, how instance logs are read and the agent's own
// administration (version, pinned keys folder, callbacks, host-service
// listing). Owned by the server; every pointer but rec, audit,
// ingress and cloudLink is set.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/audit/writer.h"
#include "agent/internal/ipc/admin_callbacks.h"
#include "agent/internal/ipc/reconciler_target.h"
#include "agent/internal/linkstate/link_state.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/logs/fetcher.h"
#include "agent/internal/runtime/system/service_info.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"

namespace tessal::ipc {

inline constexpr std::string_view kAuditActor = "tessalctl";

// The host services the service manager knows (see system::ListCustomServices).
using HostServiceLister = std::function<std::optional<std::vector<system::ServiceInfo>>()>;

struct Deps {
  store::Store* store = nullptr;
  Reconciler* rec = nullptr;      // may be null
  audit::Writer* audit = nullptr;  // may be null
  logging::Logger log;
  Clock* clock = nullptr;
  std::string version;
  std::string userKeysDir;  // empty: the user-key routes answer 503
  const AdminCallbacks* callbacks = nullptr;
  HostServiceLister listHostServices;
  IngressManager* ingress = nullptr;  // may be null: the reload route answers 503
  // The cloud link's state; null: the link is reported disabled.
  const linkstate::LinkState* cloudLink = nullptr;
  // "docker" from the search path, the agent's environment. The braces let a
  // brace-initialised Deps leave it out: its default constructor is explicit.
  logs::Fetcher logs{};

  // Appends an entry with the local API's actor. A failed append never
  // changes the reply.
  void record(audit::Entry entry) const {
    entry.Actor = kAuditActor;
    (void)audit::Append(audit, std::move(entry));
  }
  void trigger() const {
    if (rec != nullptr) rec->Trigger();
  }
  void triggerIngress() const {
    if (rec != nullptr) rec->TriggerIngress();
  }
};

}  // namespace tessal::ipc
