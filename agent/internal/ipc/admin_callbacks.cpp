/*
 * Stores two replaceable callbacks, each under its own mutex. The notify methods copy the function
 * while holding the lock and call the copy after releasing it. A slow callback therefore never
 * blocks a setter, and a callback can call a setter without deadlocking.
 */
#include "agent/internal/ipc/admin_callbacks.h"

namespace tessal::ipc {

void AdminCallbacks::SetOnUserKeysChanged(std::function<UserKeysReload()> callback) {
  std::lock_guard lock(userKeysMu_);
  onUserKeysChanged_ = std::move(callback);
}

void AdminCallbacks::SetOnSystemSettingChanged(std::function<void(const std::string& key)> callback) {
  std::lock_guard lock(settingMu_);
  onSettingChanged_ = std::move(callback);
}

AdminCallbacks::Reloaded AdminCallbacks::notifyUserKeysChanged(const logging::Logger& log) const {
  std::function<UserKeysReload()> callback;
  {
    std::lock_guard lock(userKeysMu_);
    callback = onUserKeysChanged_;
  }
  // With no callback set the result is {0, false}, which tells the caller nothing was reloaded.
  if (!callback) return {};
  UserKeysReload reload = callback();
  for (const Error& problem : reload.problems) log.warn("user key skipped on reload", {{"err", problem}});
  return {reload.count, true};
}

void AdminCallbacks::notifySystemSettingChanged(const std::string& key) const {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(settingMu_);
    callback = onSettingChanged_;
  }
  if (callback) callback(key);
}

}  // namespace tessal::ipc
