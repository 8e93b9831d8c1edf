#pragma once
// Whether the helper already runs, where no service manager can tell: a
// process of root whose executable is the installed helper. A process title
// (what "pgrep -f" matches) is whatever its process wrote there, and any user
// can start the helper's program, so neither the title nor the executable
// alone says that the helper serves.

#include <string>

namespace tessal::helperinstall {

// True when some process whose uids are all 0 runs `executable` (an absolute
// path), or the file that was at that path before it was replaced.
bool rootProcessRuns(const std::string& executable);

}  // namespace tessal::helperinstall
