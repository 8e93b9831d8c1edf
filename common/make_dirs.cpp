#include "common/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.h"

namespace tessal {

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", path, ENOTDIR));
  }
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

}  // namespace tessal
