/*
 * Keeps a Cancel's flag, callbacks and children in one shared State, so copies of a Cancel act on
 * the same flag. set flips the flag once, runs the callbacks registered at that moment, then sets
 * each child still alive. Children are held by weak pointers, so a parent never keeps the state of
 * a child nobody holds.
 */
#include "Core/cancel.h"

#include <atomic>
#include <map>
#include <vector>

namespace tessal::app {

struct Cancel::State {
  std::atomic<bool> flag{false};
  std::map<CallbackId, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  CallbackId nextId = 1;

  void set() {
    // exchange returns the old value, so a second set returns here and the callbacks and children
    // run at most once.
    if (flag.exchange(true)) return;
    // Callbacks may add or remove others; run the ones present now.
    auto pending = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, fn] : pending) fn();
    auto kids = std::move(children);
    children.clear();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->set();
    }
  }
};

Cancel::Cancel() : state_(std::make_shared<State>()) {}

Cancel::Cancel(std::shared_ptr<State> state) : state_(std::move(state)) {}

Cancel Cancel::child() const {
  auto kid = std::make_shared<State>();
  // A parent already cancelled will not run set again, so its child is born cancelled instead of
  // being registered.
  if (cancelled()) {
    kid->flag = true;
  } else {
    // Loops restarted many times leave expired entries; drop them here.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(kid);
  }
  return Cancel(std::move(kid));
}

void Cancel::cancel() const { state_->set(); }

bool Cancel::cancelled() const { return state_->flag.load(); }

Cancel::CallbackId Cancel::onCancel(std::function<void()> fn) const {
  // Ids start at 1 and only grow, so an id that was removed is never reused for a later callback.
  CallbackId id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Cancel::removeCallback(CallbackId id) const { state_->callbacks.erase(id); }

}  // namespace tessal::app
