#pragma once
// Points the app's cloud, connectivity-check and update-feed settings at
// loopback for the whole test program, before any code reads them, so no
// test can reach a real service.

#include <cstdlib>

namespace tessal::app::testing {

inline void useLoopbackCloud() {
  for (const char* name : {"TESSAL_API_BASE_URL", "TESSAL_DASHBOARD_URL", "TESSAL_WEBAPP_URL",
                           "TESSAL_CONNECTIVITY_URL", "TESSAL_UPDATE_FEED_URL"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  ::setenv("TESSAL_SUPABASE_ANON_KEY", "test-anon-key", 1);
}

}  // namespace tessal::app::testing
