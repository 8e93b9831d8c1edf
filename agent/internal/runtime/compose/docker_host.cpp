#include "agent/internal/runtime/compose/docker_host.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/socket_server_check.h"
#include "common/unique_fd.h"

namespace tessal::compose {
namespace {

constexpr std::string_view kUnixScheme = "unix://";

Status checkUnixServer(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail(fmt::format("dial unix {}: path too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking: a server whose backlog is full cannot hold the command up.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(osError("socket", path, errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return {};
    return fail(fmt::format("dial unix {}: connect: {}", path, errnoText(errno)));
  }
  return checkSocketServer(fd.get(), path);
}

// The kernel's own bound on links followed in one path.
constexpr int kMaxSocketPathLinks = 40;

bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

Status notOursOrRoot(const std::string& socket, std::string_view what, const std::string& path, uid_t uid) {
  return fail(fmt::format("unix socket {}: {} {} is owned by uid {}, not by this user (uid {}) or root", socket, what,
                          path, uid, ::geteuid()));
}

// A folder on the way to the socket: ours or root's, and written by nobody
// else, unless it is sticky (as /tmp is) and `last` is false: then others
// may add entries but not replace ours, and the entry we step on is checked
// next. The socket's own folder must not be sticky either: another user
// could bind the name while nobody serves it.
Status checkSocketFolder(const std::string& socket, const std::string& folder, bool last) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return fail(osError("lstat", folder, errno));
  if (!S_ISDIR(st.st_mode)) return fail(osError("lstat", folder, ENOTDIR));
  if (!ownedByUsOrRoot(st)) return notOursOrRoot(socket, "folder", folder, st.st_uid);
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && (last || (st.st_mode & S_ISVTX) == 0)) {
    return fail(fmt::format("unix socket {}: folder {} may be written by other users", socket, folder));
  }
  return {};
}

// Walks the socket's path as the kernel resolves it, links included, and
// checks each folder passed and each link followed, then the folder the
// socket lies in (checkSocketFolder). The tool connects by the same path
// after this check; no other user may then have changed what it leads to.
Status checkSocketPath(const std::string& socket) {
  std::vector<std::string> pending;  // the components left, the next one last
  auto prepend = [&pending](std::string_view path) {
    std::vector<std::string> parts;
    for (const auto& part : std::filesystem::path(path)) {
      if (part != "/" && part != "." && !part.empty()) parts.push_back(part.string());
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  std::error_code ec;
  prepend(socket.starts_with('/') ? socket : (std::filesystem::current_path(ec) / socket).string());
  std::filesystem::path at = "/";
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      at = at.parent_path();
      continue;
    }
    if (auto ok = checkSocketFolder(socket, at.string(), false); !ok) return ok;
    const std::filesystem::path next = at / name;
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) {
      // Nothing there (yet): the folder it would be made in must be ours.
      if (errno == ENOENT) break;
      return fail(osError("lstat", next.string(), errno));
    }
    if (S_ISLNK(st.st_mode)) {
      if (!ownedByUsOrRoot(st)) return notOursOrRoot(socket, "link", next.string(), st.st_uid);
      if (++links > kMaxSocketPathLinks) return fail(osError("resolve", socket, ELOOP));
      auto target = std::filesystem::read_symlink(next, ec);
      if (ec) return fail(osError("readlink", next.string(), ec.value()));
      if (target.is_absolute()) at = "/";
      prepend(target.string());
      continue;
    }
    if (pending.empty()) break;  // the socket itself
    at = next;
  }
  return checkSocketFolder(socket, at.string(), true);
}

}  // namespace

Result<std::string> checkedDockerHost(std::string_view configured) {
  std::string host(configured);
  if (host.empty()) {
    const char* inherited = std::getenv("DOCKER_HOST");
    host = inherited != nullptr && *inherited != '\0' ? inherited : std::string(kDefaultDockerHost);
  }
  if (host.starts_with(kUnixScheme)) {
    const std::string socket = host.substr(kUnixScheme.size());
    if (auto ok = checkUnixServer(socket); !ok) return fail(std::move(ok.error()));
    if (auto ok = checkSocketPath(socket); !ok) return fail(std::move(ok.error()));
  }
  return host;
}

}  // namespace tessal::compose
