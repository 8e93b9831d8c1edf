#include "macapp/Sources/TessalVM/runner_log.h"

#include <unistd.h>

#include <string>

namespace tessal::vm {

void writeStderrLine(std::string_view text) {
  std::string line = "tessal-vm: ";
  line.append(text);
  line.push_back('\n');
  // One call per line; a failed write to a closed log has nowhere to go.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tessal::vm
