/*
 * Fetches a URL into a file, following redirects itself. Each pass of download's loop sends one
 * GET whose body streams through a fresh Sink. The Sink opens an AtomicFile at the destination on
 * the first piece and feeds a Sha256 alongside it. A redirect resolves its Location with
 * resolveLocation and starts the next pass, leaving that pass's Sink uncommitted. A 200 answer
 * whose digest matches is committed, and every other outcome returns before commit.
 */
#include "agent/internal/runtime/system/download.h"

#include <optional>

#include <fmt/format.h>

#include "agent/internal/runtime/system/host_files.h"
#include "common/atomic_file.h"
#include "common/httpclient.h"

namespace tessal::system {
namespace {

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  // Only these five codes are followed; any other 3xx falls through to the HTTP error in download.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect against the URL that gave it: absolute, or a
// path on the same host.
std::string resolveLocation(const httpclient::Url& from, const std::string& location) {
  // Any "://" makes the location absolute, and "//host/p" borrows the scheme of the URL it came
  // from.
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with("//")) return from.scheme + ":" + location;
  std::string base = from.scheme + "://" + from.authority;
  if (location.starts_with("/")) return base + location;
  // For example, with target "/a/b?x=1" and location "c", the query is cut off, dir becomes
  // "/a/b", and the result is "<scheme>://<authority>/a/c".
  std::string dir = from.target.substr(0, from.target.find('?'));
  return base + dir.substr(0, dir.rfind('/') + 1) + location;
}

// The file the body streams into, created on the first piece, and the
// digest of what went in.
class Sink {
 public:
  Sink(std::string destination, mode_t mode) : destination_(std::move(destination)), mode_(mode) {}

  // Calling this again is harmless: the file is created once, either on the first write or on the
  // explicit call after the body ends.
  Status open() {
    if (file_) return {};
    auto file = AtomicFile::create(destination_, mode_);
    if (!file) return fail(file.error());
    file_.emplace(std::move(*file));
    return {};
  }
  Status write(std::string_view piece) {
    if (auto opened = open(); !opened) return opened;
    hash_.update(piece);
    return file_->write(piece);
  }
  // hex() finalizes the hash state, so this is called once, after the last piece has been written.
  std::string digest() { return hash_.hex(); }
  // Needs a successful open() first, since file_ stays empty until then.
  Status commit() { return file_->commit(); }

 private:
  std::string destination_;
  mode_t mode_;
  std::optional<AtomicFile> file_;
  Sha256 hash_;
};

}  // namespace

Status download(std::stop_token stop, const std::string& url, const std::string& destination,
                std::string_view wantHex, mode_t mode, std::chrono::milliseconds timeout) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    Sink sink(destination, mode);
    httpclient::Options options;
    options.timeout = timeout;
    options.maxBodyBytes = 64 * 1024;  // of a redirect or error answer
    options.bodySink = [&sink](std::string_view piece) { return sink.write(piece); };
    auto res = httpclient::send({"GET", current, {}, ""}, options, stop);
    if (!res) return fail(res.error());
    // A redirect without a Location, or a redirect at hop 10 after ten have been followed, falls
    // through and fails as "HTTP <status>".
    if (isRedirect(res->status) && !res->header("Location").empty() && hop < kMaxRedirects) {
      auto from = httpclient::parseUrl(current);
      if (!from) return fail(from.error());
      current = resolveLocation(*from, res->header("Location"));
      continue;
    }
    // Errors name the URL that was first requested, not the place the redirects led to.
    if (res->status != 200) return fail(fmt::format("download {}: HTTP {}", url, res->status));
    // Checked after the status, so a cut-off answer that is not 200 reports its status instead.
    // The body error is returned as it is, without the download prefix.
    if (res->bodyError) return fail(Error(*res->bodyError));
    if (auto opened = sink.open(); !opened) return opened;  // an empty body writes no piece
    const std::string got = sink.digest();
    if (got != wantHex) {
      return fail(fmt::format("download {}: sha256 mismatch (got {}, want {})", url, got, wantHex));
    }
    return sink.commit();
  }
}

}  // namespace tessal::system
