#pragma once
// The lexical half of confining a file request to an instance's web root:
// the requested path is cleaned as an absolute path first (so ".." can never
// climb above "/"), then joined to the root and cleaned again. The file
// operations (web_root.h) then resolve it without following a link out.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::files {

// The absolute path of `relative` beneath `root`; "path escapes root" when
// the result is neither the root nor below it.
[[nodiscard]] Result<std::string> safeJoin(std::string_view root, std::string_view relative);

// `path` relative to `root` with "/" between elements; "" for the root
// itself or a path outside it.
std::string relTo(std::string_view root, std::string_view path);

}  // namespace tessal::files
