/*
 * Scans /proc for a process whose exe link names the given path, deleted or not. It also needs the
 * real, effective, saved and file-system uids from the process's status file to be all 0.
 */
#include "macapp/Sources/TessalHelperInstall/running_helper.h"

#include <sys/types.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/lines.h"
#include "common/read_file.h"
#include "common/trim_space.h"

namespace tessal::helperinstall {
namespace {

// The real, effective, saved and file-system uids of the "Uid:" line of
// /proc/<pid>/status.
std::optional<std::array<uid_t, 4>> parseStatusUids(std::string_view statusText) {
  Lines lines(statusText);
  for (std::string_view line; lines.next(line);) {
    if (!line.starts_with("Uid:")) continue;
    // "Uid:" is four characters; the rest is four whitespace-separated numbers, so "\t0\t0\t0\t0"
    // gives {0,0,0,0}.
    std::string_view rest = trimSpace(line.substr(4));
    std::array<uid_t, 4> uids{};
    for (uid_t& uid : uids) {
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
      if (ec != std::errc() || end == rest.data()) return std::nullopt;
      rest = trimSpace(rest.substr(static_cast<size_t>(end - rest.data())));
    }
    // Fewer than four numbers, or any text after the fourth, makes the line unusable.
    if (!rest.empty()) return std::nullopt;
    return uids;
  }
  return std::nullopt;
}

}  // namespace

bool rootProcessRuns(const std::string& executable) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // If /proc cannot be read, the error lands in ec and the loop runs zero times, so the answer is
  // false.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A replaced program reads as "<path> (deleted)".
    std::error_code linkEc;
    const std::string exe = fs::read_symlink(entry.path() / "exe", linkEc).string();
    // A process whose exe link cannot be read, such as one that has just exited, is skipped.
    if (linkEc || (exe != executable && exe != executable + " (deleted)")) continue;
    auto status = readFile(entry.path() / "status");
    auto uids = status ? parseStatusUids(*status) : std::nullopt;
    if (uids && *uids == std::array<uid_t, 4>{0, 0, 0, 0}) return true;
  }
  return false;
}

}  // namespace tessal::helperinstall
