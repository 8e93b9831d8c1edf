#pragma once
// What the route handlers share: the store, the reconciler, the audit writer,
// the logger and the clock. Owned by the server; every pointer but rec and
// audit is set.

#include <utility>

#include "agent/internal/audit/writer.h"
#include "agent/internal/ipc/reconciler_target.h"
#include "agent/internal/logging/logger.h"
#include "agent/internal/store/store.h"
#include "common/clock.h"

namespace tessal::ipc {

inline constexpr std::string_view kAuditActor = "tessalctl";

struct Deps {
  store::Store* store = nullptr;
  Reconciler* rec = nullptr;      // may be null
  audit::Writer* audit = nullptr;  // may be null
  logging::Logger log;
  Clock* clock = nullptr;

  // Appends an entry with the local API's actor. A failed append never
  // changes the reply.
  void record(audit::Entry entry) const {
    entry.Actor = kAuditActor;
    (void)audit::Append(audit, std::move(entry));
  }
  void trigger() const {
    if (rec != nullptr) rec->Trigger();
  }
};

}  // namespace tessal::ipc
