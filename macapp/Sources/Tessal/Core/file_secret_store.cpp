/*
 * Maps a service and an account to a file under the root and reads, writes or deletes it. Each
 * operation first builds the path through itemPath, whose name check keeps each part to a single
 * path component under the root. get checks what it opened with fstat before reading any byte. set
 * creates the two folder levels, then leaves the write to writeFileAtomic with the fault hook
 * given at construction.
 */
#include "Core/file_secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "Core/private_folder.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/unique_fd.h"

namespace tessal::app {

namespace {

// Rejects an empty name, ".", "..", any slash and NUL, so names like "../elsewhere" or "a/b"
// cannot leave the two-level layout.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path root, WriteFault fault)
    : root_(std::move(root)), fault_(std::move(fault)) {}

Result<std::filesystem::path> FileSecretStore::itemPath(std::string_view service, std::string_view account) const {
  if (!validName(service) || !validName(account)) {
    return fail(Error("keychain item " + std::string(service) + "/" + std::string(account) + ": invalid name"));
  }
  return root_ / std::string(service) / std::string(account);
}

Result<std::optional<std::string>> FileSecretStore::get(std::string_view service, std::string_view account) {
  auto path = itemPath(service, account);
  if (!path) return std::unexpected(path.error());
  // What is checked is the file opened, never the name: a link is not
  // followed and a FIFO does not block the open.
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // A missing item is an empty result, not an error; any other failure to open is an error.
    if (errno == ENOENT) return std::nullopt;
    return fail(osError("open", path->string(), errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("read", path->string(), errno));
  // A folder reports EISDIR; anything else that is not a regular file, such as a FIFO opened
  // without blocking, reports EINVAL.
  if (!S_ISREG(st.st_mode)) return fail(osError("read", path->string(), S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("keychain item {}/{}: owned by uid {}", service, account, st.st_uid));
  }
  // 077 keeps the group and other bits: 0644 & 077 = 044, refused; 0600 & 077 = 0, accepted.
  if ((st.st_mode & 077) != 0) {
    return fail(fmt::format("keychain item {}/{}: open to other users (mode {:04o})", service, account,
                            st.st_mode & 07777));
  }
  auto bytes = readOpenFile(fd.get(), *path);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

Status FileSecretStore::set(std::string_view service, std::string_view account, std::string_view secret) {
  auto path = itemPath(service, account);
  if (!path) return std::unexpected(path.error());
  // The root is made before the service folder beneath it, each through makePrivateFolder.
  if (auto ok = makePrivateFolder(root_); !ok) return ok;
  if (auto ok = makePrivateFolder(path->parent_path()); !ok) return ok;
  return writeFileAtomic(*path, secret, 0600, fault_);
}

Status FileSecretStore::remove(std::string_view service, std::string_view account) {
  auto path = itemPath(service, account);
  if (!path) return std::unexpected(path.error());
  // An item already gone counts as removed, so removing twice succeeds.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(osError("remove", path->string(), errno));
  return {};
}

}  // namespace tessal::app
