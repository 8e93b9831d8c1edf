/*
 * Creates folder chains in two ways. makeDirs checks whether the path already exists, otherwise
 * recurses on the parent and then calls mkdir, accepting a folder made concurrently.
 * openDirsNoFollow walks a cleaned absolute path from "/" through descriptors, making missing
 * elements as it goes and refusing symbolic links. It returns the last folder open.
 */
#include "common/make_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/cleanpath.h"
#include "common/os_error.h"

namespace tessal {

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // An existing non-folder fails with ENOTDIR. Through the recursion, a file standing as a
    // parent is reported under the parent's path.
    return fail(osError("mkdir", path, ENOTDIR));
  }
  // For "/a/b//c/", the loops skip the trailing '/', then "c", then "//", which leaves "/a/b". For
  // "/x" the last loop stops at end 1, which leaves "/". For "x", end reaches 0, so there is no
  // parent.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;  // trailing slashes
  while (end > 0 && path[end - 1] != '/') --end;  // last element
  while (end > 1 && path[end - 1] == '/') --end;  // separator before it
  if (end > 0) {
    if (auto parent = makeDirs(path.substr(0, end), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", path, err));
  }
  return {};
}

Result<UniqueFd> openDirsNoFollow(std::string_view path, mode_t mode) {
  if (!path.starts_with('/')) return fail(fmt::format("open {}: path is not absolute", path));
  const std::string clean = cleanPath(path);
  // "/" is opened for reading only when it is itself the target; otherwise O_PATH is enough to
  // search from it.
  UniqueFd dir(::open("/", (clean == "/" ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(osError("open", "/", errno));
  std::string walked;
  // Starts past the leading '/'. `walked` always holds the path up to the current element, for
  // messages.
  for (size_t start = 1; start < clean.size();) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    const std::string name = clean.substr(start, end - start);
    walked = clean.substr(0, end);
    start = end + 1;
    // Folders on the way need only be searchable; the last one is opened
    // for reading so that fchown and fchmod work on it.
    const int flags = (start >= clean.size() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir.get(), name.c_str(), flags);
    // A missing element is made and then opened again with the same no-follow flags. EEXIST is
    // tolerated so that a concurrent creator does not fail this walk.
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
        return fail(osError("mkdir", walked, errno));
      }
      fd = ::openat(dir.get(), name.c_str(), flags);
    }
    if (fd < 0) {
      // errno is saved because the fstatat below may change it.
      const int err = errno;
      struct stat st {};
      // The walk treats the element as a link only if fstatat, which does not follow links,
      // reports one. That gives the ErrSymlinkInPath error; any other failure keeps the generic
      // open message.
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return fail(Error(fmt::format("{} is a symbolic link", quote(walked)), Error(ErrSymlinkInPath)));
      }
      return fail(osError("open", walked, err));
    }
    // The element just opened becomes the base for the next openat, so each step is resolved
    // relative to the folder opened before it.
    dir.reset(fd);
  }
  return dir;
}

}  // namespace tessal
