/*
 * Implements WebRoot by holding an O_PATH descriptor of the root and resolving every relative path
 * from it with openat2 under RESOLVE_BENEATH, so the kernel, not string checks, keeps each
 * operation inside. open() takes that descriptor once. The other methods open what they need
 * beneath it and close it before returning. EXDEV, which openat2 reports for a path that would
 * leave the root, becomes "path escapes root" through osFailure; other errors name the absolute
 * path. Removal opens the parent beneath the root and then uses *at calls that do not follow a
 * link at the last name.
 */
#include "agent/internal/files/web_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/write_all.h"

namespace tessal::files {
namespace {

constexpr std::string_view kEscapes = "path escapes root";

// openat2 beneath `dirfd`; the descriptor or -errno.
int openBeneathRaw(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so the mode is cleared
  // otherwise.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // "" means the root itself, opened as ".".
  const char* path = rel.empty() ? "." : rel.c_str();
  while (true) {
    long fd = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // openat2 may return EAGAIN when a concurrent rename keeps it from checking a ".." component;
    // that and EINTR are retried. Any other error is returned negated, so callers pass -fd as
    // errno.
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// "a/b/c" gives {"a/b", "c"}; "c" gives {"", "c"}, whose parent is the root.
std::pair<std::string, std::string> splitLast(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Removes `name` inside the folder `dirfd`: a folder with its contents, any
// other entry (a link included) by itself. `where` names it in errors.
Status removeAt(int dirfd, const std::string& name, const std::string& where) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW classifies a link as a non-folder, so the link is unlinked itself. An
  // entry already gone counts as removed.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail(osError("lstat", where, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the fstatat.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", where, errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      closeFd(fd);
      return fail(osError("open", where, errno));
    }
    // All names are collected before any is removed, so readdir never walks a folder that is
    // changing under it.
    std::vector<std::string> children;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view child = entry->d_name;
      if (child != "." && child != "..") children.emplace_back(child);
    }
    Status removed;
    for (const auto& child : children) {
      // Each level is resolved from its parent's descriptor, never by path. The first failure
      // stops the walk and is returned after closedir; with no children, removed stays the default
      // success.
      removed = removeAt(::dirfd(dir), child, where + "/" + child);
      if (!removed) break;
    }
    ::closedir(dir);
    if (!removed) return removed;
    // ENOENT is tolerated because the folder may have been removed meanwhile.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return fail(osError("unlinkat", where, errno));
    }
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(osError("unlinkat", where, errno));
  return {};
}

}  // namespace

Result<WebRoot> WebRoot::open(const std::string& root, bool create) {
  if (create) {
    if (auto made = tessal::makeDirs(root, 0755); !made) return fail(made.error());
  }
  // The root path itself is opened by name; only lookups below it are confined. The O_PATH
  // descriptor serves only as the anchor for them.
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", root, errno));
  return WebRoot(root, fd);
}

WebRoot::~WebRoot() { closeFd(fd_); }

// The moved-from object gets -1, so only one destructor closes the descriptor.
WebRoot::WebRoot(WebRoot&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }

std::string WebRoot::abs(const std::string& rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }

Error WebRoot::osFailure(std::string_view op, const std::string& rel, int err) const {
  // An escape reports only the fixed text, not the path that was tried.
  if (err == EXDEV) return Error(std::string(kEscapes));
  return osError(op, abs(rel), err);
}

Result<int> WebRoot::openBeneath(const std::string& rel, int flags, mode_t mode) {
  int fd = openBeneathRaw(fd_, rel, flags, mode);
  if (fd < 0) return fail(osFailure("open", rel, -fd));
  return fd;
}

// Walks one component at a time: for "a/b" it opens "a", then "a/b", each beneath the root, so an
// existing link that leads out fails as an escape instead of being built through.
Status WebRoot::makeDirs(const std::string& rel) {
  std::string done;
  size_t start = 0;
  // An empty path skips the loop, since the root already exists.
  while (start <= rel.size() && !rel.empty()) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const std::string next = done.empty() ? part : done + "/" + part;
    int fd = openBeneathRaw(fd_, next, O_PATH | O_DIRECTORY, 0);
    // Only a missing component is created; any other error, such as ENOTDIR or EXDEV, falls
    // through to the check below.
    if (fd == -ENOENT) {
      int parent = openBeneathRaw(fd_, done, O_PATH | O_DIRECTORY, 0);
      if (parent < 0) return fail(osFailure("mkdir", done, -parent));
      // mkdirat never follows a link at the new name: an existing one is EEXIST.
      int made = ::mkdirat(parent, part.c_str(), 0755);
      // errno is saved before closeFd can change it.
      const int err = errno;
      closeFd(parent);
      // EEXIST is left for the reopen below to judge: a folder made meanwhile passes, and a link
      // that leads out fails as an escape.
      if (made != 0 && err != EEXIST) return fail(osFailure("mkdir", next, err));
      fd = openBeneathRaw(fd_, next, O_PATH | O_DIRECTORY, 0);
    }
    if (fd < 0) return fail(osFailure("mkdir", next, -fd));
    closeFd(fd);
    done = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return {};
}

Result<std::vector<DirEntry>> WebRoot::list(const std::string& rel) {
  auto fd = openBeneath(rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  // On success fdopendir owns the descriptor, and closedir closes it.
  DIR* dir = ::fdopendir(*fd);
  if (dir == nullptr) {
    closeFd(*fd);
    return fail(osFailure("open", rel, errno));
  }
  std::vector<DirEntry> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e{std::string(name), {}};
    // An entry that cannot be lstat'ed, for example one removed since readdir, is left out, not
    // reported.
    if (::fstatat(::dirfd(dir), entry->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  std::ranges::sort(entries, {}, &DirEntry::name);
  return entries;
}

Result<struct stat> WebRoot::stat(const std::string& rel) {
  // An O_PATH open follows links that stay inside and fails on ones that leave, and it needs no
  // read access to stat the result.
  int fd = openBeneathRaw(fd_, rel, O_PATH, 0);
  if (fd < 0) return fail(osFailure("stat", rel, -fd));
  struct stat st {};
  const int r = ::fstat(fd, &st);
  const int err = errno;
  closeFd(fd);
  if (r != 0) return fail(osFailure("stat", rel, err));
  return st;
}

Result<std::string> WebRoot::read(const std::string& rel, int64_t maxBytes) {
  auto st = stat(rel);
  if (!st) return fail(st.error());
  if (S_ISDIR(st->st_mode)) return fail("cannot download a directory");
  if (st->st_size > maxBytes) return fail(fmt::format("file too large ({} bytes)", st->st_size));
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer.
  auto fd = openBeneath(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error());
  std::string content;
  char buf[65536];
  while (static_cast<int64_t>(content.size()) <= maxBytes) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      closeFd(*fd);
      return fail(osFailure("read", rel, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  closeFd(*fd);
  // The file grew after it was measured.
  if (static_cast<int64_t>(content.size()) > maxBytes) return fail(fmt::format("file too large ({} bytes)", content.size()));
  return content;
}

Status WebRoot::write(const std::string& rel, std::string_view bytes) {
  // O_TRUNC replaces existing content. A link at the name is followed only if it stays inside.
  auto fd = openBeneath(rel, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return fail(fd.error());
  if (auto written = writeAll(*fd, bytes, abs(rel)); !written) {
    closeFd(*fd);
    return written;
  }
  // close is checked because a failed write can first be reported there.
  if (::close(*fd) != 0) return fail(osFailure("close", rel, errno));
  return {};
}

Status WebRoot::removeAll(const std::string& rel) {
  // Only the parent is opened through openat2; the last name is handled by removeAt without
  // following a link there.
  auto [parentRel, name] = splitLast(rel);
  int parent = openBeneathRaw(fd_, parentRel, O_PATH | O_DIRECTORY, 0);
  // A missing parent means nothing is there to remove, which counts as success.
  if (parent == -ENOENT) return {};
  if (parent < 0) return fail(osFailure("unlinkat", rel, -parent));
  Status removed = removeAt(parent, name, abs(rel));
  closeFd(parent);
  return removed;
}

}  // namespace tessal::files
