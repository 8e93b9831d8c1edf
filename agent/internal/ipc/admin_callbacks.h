#pragma once
// The two callbacks the start-up hands the local API once the cloud link
// exists: after a user key was pinned or unpinned (reload the signed-change
// verifier) and after a setting was written (register again). Either may be
// set before or after Listen; each is read under its lock and called outside
// it.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/logging/logger.h"
#include "common/error.h"

namespace tessal::ipc {

struct UserKeysReload {
  int count = 0;                // keys pinned now
  std::vector<Error> problems;  // one per key file that was skipped
};

class AdminCallbacks {
 public:
  void SetOnUserKeysChanged(std::function<UserKeysReload()> callback);
  void SetOnSystemSettingChanged(std::function<void(const std::string& key)> callback);

  struct Reloaded {
    int count = 0;
    bool reloaded = false;  // false: no callback (no cloud link)
  };
  // Calls the user-keys callback; logs each problem at warn ("user key
  // skipped on reload").
  Reloaded notifyUserKeysChanged(const logging::Logger& log) const;
  void notifySystemSettingChanged(const std::string& key) const;

 private:
  mutable std::mutex userKeysMu_;
  std::function<UserKeysReload()> onUserKeysChanged_;
  mutable std::mutex settingMu_;
  std::function<void(const std::string&)> onSettingChanged_;
};

}  // namespace tessal::ipc
