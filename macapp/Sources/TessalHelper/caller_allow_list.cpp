/*
 * Decides whether a peer's uid may use the helper by rereading an allow-list file on each check.
 * load() opens it without following links and refuses it unless it is a regular file owned by
 * root, not writable by group or others, and at most 65536 bytes. parseCallerList then turns the
 * lines into a uid set. One bad line fails the whole parse, and any failure makes allows() return
 * false.
 */
#include "macapp/Sources/TessalHelper/caller_allow_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "common/lines.h"
#include "common/os_error.h"
#include "common/trim_space.h"

namespace tessal::helper {

Result<std::set<uid_t>> parseCallerList(std::string_view text) {
  std::set<uid_t> uids;
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    line = trimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    uint32_t uid = 0;
    // Parsing into uint32_t rejects a sign and anything above 4294967295, and the end check
    // rejects trailing text, so "1000 1001" fails.
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), uid);
    // 4294967295 is the "no uid" value; it can name no caller.
    if (ec != std::errc() || end != line.data() + line.size() || uid == 4294967295u) {
      return fail(fmt::format("not a uid: {}", quote(line)));
    }
    uids.insert(uid);
  }
  return uids;
}

Result<std::set<uid_t>> CallerAllowList::load() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path_, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0 ||
      st.st_size > 65536) {
    ::close(fd);
    return fail(fmt::format("{} is not a root-owned file writable only by root", path_));
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return fail(osError("read", path_, errno));
  return parseCallerList(text);
}

bool CallerAllowList::allows(const std::optional<helperkit::PeerInfo>& peer) const {
  if (!peer) return false;
  auto uids = load();
  return uids && uids->contains(peer->uid);
}

}  // namespace tessal::helper
