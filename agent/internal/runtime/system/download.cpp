#include "agent/internal/runtime/system/download.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "agent/internal/runtime/system/host_files.h"
#include "common/httpclient.h"
#include "common/os_error.h"
#include "common/write_all.h"

namespace tessal::system {
namespace {

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect against the URL that gave it: absolute, or a
// path on the same host.
std::string resolveLocation(const httpclient::Url& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with("//")) return from.scheme + ":" + location;
  std::string base = from.scheme + "://" + from.authority;
  if (location.starts_with("/")) return base + location;
  std::string dir = from.target.substr(0, from.target.find('?'));
  return base + dir.substr(0, dir.rfind('/') + 1) + location;
}

// The temporary file the body streams into, created on the first piece.
class TempFile {
 public:
  TempFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
  ~TempFile() {
    closeFile();
    if (!kept_) ::unlink(path_.c_str());
  }

  Status open() {
    if (fd_ >= 0) return {};
    ::unlink(path_.c_str());
    auto fd = createExclusive(path_, mode_);
    if (!fd) return fail(fd.error());
    fd_ = *fd;
    return {};
  }
  Status write(std::string_view piece) {
    if (auto opened = open(); !opened) return opened;
    hash_.update(piece);
    return writeAll(fd_, piece, path_);
  }
  Status close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      return fail(osError("close", path_, errno));
    }
    fd_ = -1;
    return {};
  }
  std::string digest() { return hash_.hex(); }
  Status renameTo(const std::string& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) return fail(osError("rename", path_, errno));
    kept_ = true;
    return {};
  }

 private:
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string path_;
  mode_t mode_;
  int fd_ = -1;
  bool kept_ = false;
  Sha256 hash_;
};

}  // namespace

Status download(std::stop_token stop, const std::string& url, const std::string& destination,
                std::string_view wantHex, mode_t mode, std::chrono::milliseconds timeout) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    TempFile tmp(destination + ".tmp", mode);
    httpclient::Options options;
    options.timeout = timeout;
    options.maxBodyBytes = 64 * 1024;  // of a redirect or error answer
    options.bodySink = [&tmp](std::string_view piece) { return tmp.write(piece); };
    auto res = httpclient::send({"GET", current, {}, ""}, options, stop);
    if (!res) return fail(res.error());
    if (isRedirect(res->status) && !res->header("Location").empty() && hop < kMaxRedirects) {
      auto from = httpclient::parseUrl(current);
      if (!from) return fail(from.error());
      current = resolveLocation(*from, res->header("Location"));
      continue;
    }
    if (res->status != 200) return fail(fmt::format("download {}: HTTP {}", url, res->status));
    if (res->bodyError) return fail(Error(*res->bodyError));
    if (auto opened = tmp.open(); !opened) return opened;  // an empty body writes no piece
    if (auto closed = tmp.close(); !closed) return closed;
    const std::string got = tmp.digest();
    if (got != wantHex) {
      return fail(fmt::format("download {}: sha256 mismatch (got {}, want {})", url, got, wantHex));
    }
    return tmp.renameTo(destination);
  }
}

}  // namespace tessal::system
