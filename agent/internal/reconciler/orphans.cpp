// Containers and compose projects that no instance row asks for any more.
#include "agent/internal/reconciler/reconciler.h"

namespace tessal::reconciler {

// Removes every observed container whose instance id is not desired; containers without an
// instance id never reach the observed table, so they are left alone.
bool Reconciler::removeOrphanContainers(std::stop_token stop, const ObservedTable& observed,
                                        const std::set<std::string>& desired) {
  bool changed = false;
  for (const auto& [id, c] : observed) {
    if (desired.contains(id)) continue;
    auto removed = docker_.Remove(stop, id);
    if (!removed) {
      log_.error("remove orphan", {{"instance", id}, {"err", removed.error()}});
    } else if (*removed) {
      log_.info("removed orphan container", {{"instance", id}, {"container", c.Name}});
      changed = true;
    }
  }
  return changed;
}

bool Reconciler::removeOrphanProjects(std::stop_token stop, const std::set<std::string>& desired) {
  // With no compose driver, no project is judged an orphan.
  if (compose_ == nullptr) return false;
  auto ids = compose_->List(stop);
  if (!ids) {
    log_.warn("list compose workspaces", {{"err", ids.error()}});
    // A failed listing only warns; the pass itself still succeeds.
    return false;
  }
  bool changed = false;
  for (const auto& id : *ids) {
    if (desired.contains(id)) continue;
    auto removed = compose_->Remove(stop, id);
    if (!removed) {
      log_.error("remove orphan compose project", {{"instance", id}, {"err", removed.error()}});
    } else if (*removed) {
      log_.info("removed orphan compose project", {{"instance", id}});
      changed = true;
    }
  }
  return changed;
}

}  // namespace tessal::reconciler
