#pragma once
// Tar archives of the proxy's files, for the engine's archive requests.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessal::ingress {

struct TarEntry {
  std::string name;  // a folder's ends with "/"
  std::string_view content;
  int mode = 0644;
};

// A tar archive (ustar) of the entries, in their order. Errors: "tar
// header: ...", "tar write: ...", "tar close: ...".
[[nodiscard]] Result<std::string> tarFiles(const std::vector<TarEntry>& entries);

// Reads a tar stream entry by entry. `wants` gets every entry's path that is
// not a folder; when it returns true the entry's bytes go to `onEntry`.
// Errors: "tar read: ...".
[[nodiscard]] Status readTar(std::string_view archive, const std::function<bool(const std::string& path)>& wants,
                             const std::function<void(const std::string& path, std::string bytes)>& onEntry);

}  // namespace tessal::ingress
