/*
 * Keeps the sealing key as a 32-byte file at keyPath() inside the private folder dir_.
 * getSealingKey only reads: a missing folder or missing key file means no key. createSealingKey
 * makes the folder, returns any key already there, and otherwise writes a random key to a
 * temporary file and hard-links it into place. Because the link fails when a key already exists,
 * processes that race all end up with the one key that was linked first. Before a key is read, the
 * folder and key file are checked for type, owner and mode.
 */
#include "agent/internal/credstore/file_credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace tessal::credstore {

namespace {

Error errnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return osError(op, path.string(), err);
}

// The folder exists (made 0700 when missing), is ours and closed to others.
Status ensureFolder(const std::filesystem::path& dir) {
  // Errors from creating parents are not checked here; a missing parent shows up as a mkdir
  // failure on the next line.
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // EEXIST is accepted; an existing folder is then checked by the lines below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoError("create folder", dir, errno));
  struct stat st{};
  // lstat does not follow links, so a symlink in place of the folder fails the S_ISDIR check.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errnoError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("credentials folder {} is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("credentials folder {} belongs to another user", dir.string()));
  }
  // Any group or other bit is refused: a folder with mode 0750 is reported as "mode 0750; want
  // 0700".
  if ((st.st_mode & 077) != 0) {
    return fail(fmt::format("credentials folder {} is open to other users (mode {:04o}); want 0700",
                            dir.string(), st.st_mode & 07777));
  }
  return {};
}

// Reads an existing key file. ENOENT comes back as an error whose message
// starts with "open"; the caller tells it apart through `missing`.
Result<SealingKey> readKey(const std::filesystem::path& path, bool* missing) {
  *missing = false;
  // O_NOFOLLOW makes open fail on a symlinked key file with an error other than ENOENT, so it
  // counts as an error and not as a missing key.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    *missing = errno == ENOENT;
    return fail(errnoError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("key file {} is not a regular file", path.string()));
  if (st.st_uid != ::geteuid()) return fail(fmt::format("key file {} belongs to another user", path.string()));
  // The mode must be exactly 0600; a read-only 0400 file is refused as well.
  if ((st.st_mode & 07777) != 0600) {
    return fail(fmt::format("key file {} has mode {:04o}; want 0600", path.string(), st.st_mode & 07777));
  }
  // The size is checked before reading, and the loop below still retries reads interrupted by a
  // signal and handles short reads.
  if (st.st_size != static_cast<off_t>(kSealingKeySize)) {
    return fail(fmt::format("key file {} holds {} bytes; want {}", path.string(), st.st_size, kSealingKeySize));
  }
  SealingKey key{};
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("read", path, errno));
    if (n == 0) return fail(fmt::format("key file {} is shorter than {} bytes", path.string(), kSealingKeySize));
    got += static_cast<size_t>(n);
  }
  return key;
}

// Writes a new random key into a private temporary file and links it into
// place, so the key file appears whole or not at all. Returns false in
// `placed` when another process linked its key first.
Result<SealingKey> createKey(const std::filesystem::path& path, bool* placed) {
  *placed = false;
  std::string tmp = path.string() + ".tmp.XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mkostemp creates 0600
  if (fd.get() < 0) return fail(errnoError("create", path.parent_path() / "store.key.tmp", errno));
  // Removes the temporary name on every return. After a successful link the key stays reachable
  // under path.
  struct Unlink {
    std::string path;
    ~Unlink() { ::unlink(path.c_str()); }
  } cleanup{tmp};

  SealingKey key{};
  randombytes_buf(key.data(), key.size());
  const std::string_view keyBytes(reinterpret_cast<const char*>(key.data()), key.size());
  if (auto st = writeAll(fd.get(), keyBytes, tmp); !st) return fail(st.error());
  if (::fsync(fd.get()) != 0) return fail(errnoError("sync", tmp, errno));
  // link, unlike rename, never replaces an existing file, and this is what lets the first creator
  // win.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return key;  // lost the race; the caller reads the winner's key
    return fail(errnoError("link", path, errno));
  }
  *placed = true;
  // Syncs the folder so that the new name survives a crash. If the folder cannot be opened, this
  // step is skipped.
  UniqueFd dirFd(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return key;
}

}  // namespace

// TESSAL_CREDENTIALS_DIR overrides the folder, and an empty value counts as unset. Without it, an
// empty or unset HOME is an error.
Result<std::filesystem::path> FileCredentialStore::defaultDir() {
  if (const char* dir = std::getenv("TESSAL_CREDENTIALS_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("credentials folder: HOME is not set");
  return std::filesystem::path(home) / ".local" / "share" / "tessal-credentials";
}

// The folder is checked with lstat first, so an absent folder reports no key and is not created.
// Only createSealingKey creates it.
Result<std::optional<SealingKey>> FileCredentialStore::getSealingKey() {
  if (sodium_init() < 0) return fail("credentials: libsodium failed to initialise");
  struct stat st{};
  if (::lstat(dir_.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<SealingKey>();
    return fail(errnoError("stat", dir_, errno));
  }
  if (auto st = ensureFolder(dir_); !st) return fail(st.error());
  bool missing = false;
  auto key = readKey(keyPath(), &missing);
  if (!key) {
    if (missing) return std::optional<SealingKey>();
    return fail(key.error());
  }
  return std::optional<SealingKey>(*key);
}

Result<SealingKey> FileCredentialStore::createSealingKey() {
  if (sodium_init() < 0) return fail("credentials: libsodium failed to initialise");
  if (auto st = ensureFolder(dir_); !st) return fail(st.error());
  const auto path = keyPath();
  bool missing = false;
  auto key = readKey(path, &missing);
  // An existing key is returned as found. Any failure other than ENOENT is returned unchanged, so
  // a key that cannot be used is never replaced.
  if (key || !missing) return key;
  bool placed = false;
  auto created = createKey(path, &placed);
  if (!created) return created;
  if (placed) return created;
  // The race was lost and this random key was never stored, so it is wiped and the winner's key is
  // read from disk.
  sodium_memzero(created->data(), created->size());
  return readKey(path, &missing);
}

}  // namespace tessal::credstore
