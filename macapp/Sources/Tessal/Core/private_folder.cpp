/*
 * Makes a folder private to this user, or adopts one that is already there. Parents are made with
 * 0755 and the folder itself with 0700. An existing folder is opened without following links, so
 * its owner and mode are checked and fixed on what was opened.
 */
#include "Core/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/unique_fd.h"

namespace tessal::app {

Status makePrivateFolder(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    if (auto ok = makeDirs(path.parent_path().string(), 0755); !ok) return ok;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("mkdir", path.string(), errno));
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A link fails with ELOOP under O_NOFOLLOW; reporting ENOTDIR gives links and files the same
  // "not a directory" error.
  if (!folder) return fail(osError("mkdir", path.string(), errno == ELOOP ? ENOTDIR : errno));
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return fail(osError("mkdir", path.string(), errno));
  // Another user's folder may hold their links or be read by them whatever
  // its mode says now.
  if (st.st_uid != ::geteuid()) return fail(fmt::format("mkdir {}: owned by uid {}", path.string(), st.st_uid));
  // Masking with 07777 also catches set-id bits: 02711 differs from 0700, so fchmod clears
  // set-gid.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) {
    return fail(osError("chmod", path.string(), errno));
  }
  return {};
}

}  // namespace tessal::app
