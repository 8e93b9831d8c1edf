#pragma once
// Lexical path cleaning with the rules of Go's path.Clean, so path checks
// agree with what the Go tools and the stored specs expect.

#include <string>
#include <string_view>

namespace tessal {

// Shortest equivalent slash-separated path: doubled and trailing slashes
// dropped, "." elements removed, ".." elements resolved against the element
// before them ("/.." is "/"). An empty path is ".". Symbolic links are not
// looked at.
std::string cleanPath(std::string_view path);

// Whether `path` is `dir` itself or lies beneath it, both cleaned first and
// compared lexically.
bool withinDir(std::string_view dir, std::string_view path);

}  // namespace tessal
