/*
 * Turns a record into one JSON line stamped with a UTC "ts" and appends it to the audit file. The
 * file is reopened on each call, so a removed one is recreated, and any failure silently drops the
 * record.
 */
#include "macapp/Sources/TessalHelper/audit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/chrono.h>

#include "common/json.h"
#include "common/make_dirs.h"
#include "macapp/Sources/HelperKit/unix_socket.h"

namespace tessal::helper {

void AuditLog::record(nlohmann::ordered_json fields, std::chrono::system_clock::time_point now) const {
  // Flooring to whole seconds first keeps fractions out of "ts": a time ending in .999 s prints as
  // :00.
  fields["ts"] = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(now));
  std::string line = json::encode(fields) + "\n";
  std::string folder = std::filesystem::path(path_).parent_path().string();
  if (!folder.empty()) (void)makeDirs(folder, 0755);
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)helperkit::writeAll(fd, line);
  ::close(fd);
}

}  // namespace tessal::helper
