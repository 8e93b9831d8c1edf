/*
 * Keeps a folder of pinned public key files. LoadUserKeys lists the ".pub" entries that are not
 * folders, reads and parses each in name order, and collects per-file errors without failing as a
 * whole. PinUserKey checks one line, returns the existing entry when that key is already loaded,
 * and otherwise writes a new file through writePinFile's temporary file and rename. UnpinUserKey
 * loads the folder and unlinks each file whose key has the given fingerprint; as both go through
 * LoadUserKeys, a file that fails to parse is never matched as a duplicate nor removed.
 */
#include "agent/internal/signedmut/user_keys_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/read_file.h"
#include "common/trim_space.h"
#include "common/write_all.h"

namespace tessal::signedmut {

namespace {

// Limit on the trimmed line that PinUserKey accepts.
constexpr size_t kMaxPublicKeyLine = 1024;

std::string joinPath(const std::string& dir, std::string_view name) {
  // An empty dir yields the bare name, a path relative to the working directory.
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Writes content to a fresh ".pin-" file in dir and renames it to name, so
// the key file appears whole or not at all.
Status writePinFile(const std::string& dir, const std::string& name, std::string_view content) {
  std::string tmp = joinPath(dir, ".pin-XXXXXX");
  // mkostemp rewrites the X's in place, so tmp then holds the real path; the leading dot and the
  // lack of ".pub" keep it out of LoadUserKeys.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(wrap("create temp pin", osError("open", tmp, errno)));
  // Closes the descriptor if still open and unlinks the temporary file, so a failure after
  // creation leaves no ".pin-" file.
  auto abandon = [&](std::string_view step, Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(wrap(step, std::move(err)));
  };
  // Flushed before the rename so a crash cannot leave an empty key file
  // under the final name.
  if (auto written = writeAll(fd, content, tmp); !written) return abandon("write pin", written.error());
  if (::fsync(fd) != 0) return abandon("write pin", osError("write", tmp, errno));
  // The mode is set on the open file before it has its final name, whatever the umask gave it.
  if (::fchmod(fd, 0600) != 0) return abandon("chmod pin", osError("chmod", tmp, errno));
  int closed = ::close(fd);
  // Cleared before the result is checked so abandon does not close the descriptor a second time.
  fd = -1;
  if (closed != 0) return abandon("close pin", osError("close", tmp, errno));
  std::string target = joinPath(dir, name);
  // rename replaces a file already at target; a folder there makes it fail, which the tests rely
  // on.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return abandon("rename pin", Error(fmt::format("rename {} {}: {}", tmp, target, errnoText(errno))));
  }
  return {};
}

}  // namespace

LoadedUserKeys LoadUserKeys(const std::string& dir) {
  LoadedUserKeys out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) {
      out.problems.push_back(wrap(fmt::format("read user-keys dir {}", dir), osError("open", dir, errno)));
    }
    return out;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    // The suffix check is case-sensitive: "D.PUB" and "c.pub.bak" are skipped.
    if (!name.ends_with(".pub")) continue;
    // The entry's own type (a symlink is not a folder), as the listing gives it.
    unsigned char type = entry->d_type;
    // Some filesystems leave d_type unknown; lstat, not stat, so a symlink to a folder still
    // counts as a file and is read through.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type != DT_DIR) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no set order; sorting yields the file-name order the keys are returned in.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = joinPath(dir, name);
    auto content = readFile(path);
    if (!content) {
      out.problems.push_back(wrap(fmt::format("read {}", path), content.error()));
      continue;
    }
    auto pub = ParseOpenSSHEd25519(*content);
    if (!pub) {
      out.problems.push_back(wrap(fmt::format("parse {}", path), pub.error()));
      continue;
    }
    // Label is the bare file name, not the path; UnpinUserKey joins it back onto dir.
    out.keys.push_back(UserKey{name, *pub});
  }
  return out;
}

Result<PinnedKey> PinUserKey(const std::string& dir, std::string_view line) {
  // Trimming first means surrounding white space and a trailing newline count toward neither the
  // length limit nor the single-line rule.
  line = trimSpace(line);
  if (line.empty()) return fail("empty public key");
  if (line.size() > kMaxPublicKeyLine) {
    return fail(fmt::format("public key exceeds {} bytes", kMaxPublicKeyLine));
  }
  // The whole line is stored, yet the parser would read only its first line, so embedded line
  // breaks are refused.
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return fail("public key must be a single line");
  }
  auto pub = ParseOpenSSHEd25519(line);
  if (!pub) return fail(pub.error());
  // Load problems are ignored here; a missing folder simply has no keys yet.
  for (const auto& existing : LoadUserKeys(dir).keys) {
    if (existing.Pub == *pub) return PinnedKey{existing, false};
  }
  // The folder is created only once a file is actually to be written, and an existing folder keeps
  // its mode.
  if (auto made = makeDirs(dir, 0700); !made) return fail(wrap(fmt::format("mkdir {}", dir), made.error()));
  std::string name = pinFileName(*pub);
  // The stored content is the trimmed line plus one newline.
  std::string content(line);
  content += '\n';
  if (auto written = writePinFile(dir, name, content); !written) return fail(written.error());
  return PinnedKey{UserKey{name, *pub}, true};
}

Result<int> UnpinUserKey(const std::string& dir, std::string_view fingerprint) {
  fingerprint = trimSpace(fingerprint);
  if (fingerprint.empty()) return fail("fingerprint is required");
  int removed = 0;
  for (const auto& key : LoadUserKeys(dir).keys) {
    if (key.Fingerprint() != fingerprint) continue;
    std::string path = joinPath(dir, key.Label);
    // The first failed unlink ends the call with an error; files already removed stay removed.
    if (::unlink(path.c_str()) != 0) {
      return fail(wrap(fmt::format("remove {}", key.Label), osError("remove", path, errno)));
    }
    ++removed;
  }
  return removed;
}

}  // namespace tessal::signedmut
