/*
 * Implements the host-file helpers over POSIX calls and libsodium. Sha256 keeps libsodium's
 * hashing state inside its own aligned byte buffer, so the header names no libsodium type.
 * fileSHA256 and the download sink feed that state piece by piece. writeIfDifferent reads the
 * current file first and writes through writeFileAtomic only when the content differs.
 */
#include "agent/internal/runtime/system/host_files.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/atomic_file.h"
#include "common/os_error.h"
#include "common/read_file.h"

namespace tessal::system {
namespace {

// Treats the raw buffer as libsodium's state; the static_assert in the constructor checks that the
// state fits in it.
crypto_hash_sha256_state* sha(unsigned char* raw) { return reinterpret_cast<crypto_hash_sha256_state*>(raw); }

}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(state_));
  crypto_hash_sha256_init(sha(state_));
}

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(sha(state_), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Finalizing consumes the state, so each Sha256 yields one digest.
std::string Sha256::hex() {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(sha(state_), digest.data());
  // sodium_bin2hex writes a terminating NUL, hence the extra byte that pop_back then drops: 32
  // digest bytes give 64 hex digits.
  std::string out(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), digest.data(), digest.size());
  out.pop_back();
  return out;
}

Result<int> createExclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(osError("open", path, errno));
  return fd;
}

Result<bool> writeIfDifferent(const std::string& path, std::string_view bytes, mode_t mode) {
  // A missing or unreadable file counts as different and is written.
  if (auto current = readFile(path); current && *current == bytes) {
    // When the content is the same, the mode is still applied, so a changed mode alone is set back
    // without a rewrite.
    if (::chmod(path.c_str(), mode) != 0) return fail(osError("chmod", path, errno));
    return false;
  }
  if (auto written = writeFileAtomic(path, bytes, mode); !written) return fail(written.error());
  return true;
}

Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  Sha256 hash;
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hash.hex();
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to an executable regular file counts; any one of the owner,
  // group or other execute bits is enough.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace tessal::system
