/*
 * Creates a private folder. Missing parents are made with 0755 through makeDirs and the folder
 * itself with mkdir at 0700. A folder that already exists is accepted with its mode unchanged, and
 * an existing non-directory is reported as ENOTDIR.
 */
#include "System/private_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/make_dirs.h"
#include "common/os_error.h"

namespace tessal::app {

Status makePrivateFolder(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto ok = makeDirs(path.parent_path().string(), 0755); !ok) return ok;
  }
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int err = errno;
  struct stat st;
  // stat follows symlinks, so a link to a directory counts as an existing folder.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(osError("mkdir", path.string(), err == EEXIST ? ENOTDIR : err));
}

}  // namespace tessal::app
