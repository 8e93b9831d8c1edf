#pragma once
// Which callers a root helper serves: the peer's uid must be listed in a
// root-owned allow-list file, one uid per line (blank lines and lines
// starting with "#" are skipped). A file that is missing, unreadable, not a
// regular file, not owned by root, writable by group or others, or holding a
// line that is not a uid allows nobody.

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::helper {

inline constexpr std::string_view kDefaultCallersPath = "/etc/tessal/helper-callers";

[[nodiscard]] Result<std::set<uid_t>> parseCallerList(std::string_view text);

class CallerAllowList {
 public:
  explicit CallerAllowList(std::string path) : path_(std::move(path)) {}

  // Reads the file on every call, so an edit takes effect at once.
  bool allows(const std::optional<helperkit::PeerInfo>& peer) const;

 private:
  [[nodiscard]] Result<std::set<uid_t>> load() const;

  std::string path_;
};

}  // namespace tessal::helper
