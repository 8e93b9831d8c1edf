#pragma once
// Points the app's cloud, connectivity-check and update-feed settings at
// loopback for the whole test program, before any code reads them, so no
// test can reach a real service; and the root helper's socket at one that
// no helper serves, so no test asks the machine's own helper (as root, a
// tunnelStop there would take this computer's tunnel down).

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tessal::app::testing {

inline void useLoopbackCloud() {
  for (const char* name : {"TESSAL_API_BASE_URL", "TESSAL_DASHBOARD_URL", "TESSAL_WEBAPP_URL",
                           "TESSAL_CONNECTIVITY_URL", "TESSAL_UPDATE_FEED_URL"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  ::setenv("TESSAL_SUPABASE_ANON_KEY", "test-anon-key", 1);
}

// Tests that script a helper set their own socket over this one.
inline void useNoMachineHelper() {
  const std::string none = "/nonexistent/tessal-test-" + std::to_string(::getpid()) + "/helper.sock";
  ::setenv("TESSAL_HELPER_SOCKET", none.c_str(), 1);
}

}  // namespace tessal::app::testing
