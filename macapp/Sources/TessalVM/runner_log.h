#pragma once
// The runner's own lines on standard error: "tessal-vm: " + text + line
// feed, each handed to the stream in one write so lines from the main thread
// and the VM queue never interleave.

#include <functional>
#include <string_view>

namespace tessal::vm {

using LineSink = std::function<void(std::string_view text)>;

// Writes "tessal-vm: <text>\n" to standard error in a single call.
void writeStderrLine(std::string_view text);

}  // namespace tessal::vm
