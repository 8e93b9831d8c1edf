#pragma once
// Putting the written unit into effect. Under systemd: reload, enable and
// (re)start it. Elsewhere, and always under a test root, the unit's enable
// link is written directly (the app counts the helper as set up once it
// exists); on the machine's own root without systemd the helper is started
// in a session of its own, unless a helper of root already runs.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace tessal::helperinstall {

struct HelperService {
  std::filesystem::path root;        // "/" for the machine itself
  std::filesystem::path unitFolder;  // <root>/etc/systemd/system
  std::string helperPath;            // the installed helper, as the machine sees it
};

// Errors name the step: "systemctl enable ...: exit status 1", "symlink <path>: ...".
[[nodiscard]] Status enableHelper(const HelperService& service);

}  // namespace tessal::helperinstall
