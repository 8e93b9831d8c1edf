#pragma once
// The helper's two commands; each returns the process's exit status.

#include "macapp/Sources/TessalHelper/helper_settings.h"

namespace tessal::helper {

// The daemon: serves one request per connection until SIGINT or SIGTERM
// (0), or fails to set up or keep its socket (1, "helper serve failed: ..."
// on standard error). As root a peer whose uid is not on the allow-list is
// closed before a byte of it is read. Create no thread before calling it.
int runServer(const HelperSettings& settings);

// Asks a running helper for its state and prints it as JSON: 0, or 1 with
// "error: ..." or "helper not reachable: ..." on standard error.
int runClient(const HelperSettings& settings);

}  // namespace tessal::helper
