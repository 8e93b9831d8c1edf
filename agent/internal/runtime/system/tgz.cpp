/*
 * Unpacks a gzip-compressed tar archive with libarchive into a fresh "<destination>.extract.tmp"
 * folder, and renames that folder over the destination only if every entry succeeds. extractTarGz
 * opens the archive, creates the work folder and asks budgetFor for a byte limit. It then hands
 * control to extractInto, which walks the headers, skips or rejects unsafe names, creates folders
 * and passes each regular file to copyEntry. copyEntry streams the data blocks through an
 * EntryWriter. Every writer shares one Budget, so the limit covers the whole archive rather than
 * each entry, and any failure removes the work folder.
 */
#include "agent/internal/runtime/system/tgz.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "agent/internal/runtime/system/host_files.h"
#include "common/cleanpath.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/write_all.h"

namespace tessal::system {
namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Prefers libarchive's own message for the last failure on `a`, and uses the fallback text when
// libarchive has none.
Error archiveError(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? std::string(text) : std::string(fallback));
}

// The bytes the whole archive may still write.
struct Budget {
  uint64_t limit;
  std::string limitName;
  uint64_t used = 0;

  // Subtracts `used` from `limit` instead of adding `more` to `used`, so a huge `more` cannot
  // overflow. This relies on `used` never exceeding `limit`, which write keeps by checking before
  // it adds. Example: with limit 100 and used 90, a request for 10 passes and one for 11 does not.
  bool allows(uint64_t more) const { return more <= limit - used; }
  Error exceeded(const std::string& stored) const {
    return Error(fmt::format("archive entry {}: archive unpacks to more than {} bytes ({})", quote(stored), limit,
                             limitName));
  }
};

// The limit is the smaller of `cap` and the bytes available to unprivileged users (f_bavail blocks
// times f_frsize). The name records which bound applied, for the error text. Example: with an 8
// GiB cap and 2 GiB free, the limit is 2 GiB, named "the free space of <folder>".
Result<Budget> budgetFor(const std::string& folder, uint64_t cap) {
  struct statvfs fs {};
  // statvfs runs on the work folder just made, so it measures the file system the files land on.
  if (::statvfs(folder.c_str(), &fs) != 0) return fail(osError("statvfs", folder, errno));
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (cap <= free) return Budget{cap, "the cap"};
  return Budget{free, "the free space of " + folder};
}

// One entry's file, written strictly in order: a gap before a data block
// (a hole of a sparse entry) is filled with zeros, so what lands on disk is
// what the budget counted.
class EntryWriter {
 public:
  EntryWriter(int fd, const std::string& path, const std::string& stored, Budget& budget)
      : fd_(fd), path_(path), stored_(stored), budget_(budget) {}

  // Pads with zeros from the current position up to `offset`, in chunks of at most 64 KiB, and
  // counts each chunk against the budget. It does nothing when the position is already at or past
  // `offset`.
  Status zerosUpTo(uint64_t offset) {
    static const std::string kZeros(64 * 1024, '\0');
    while (position_ < offset) {
      const uint64_t n = std::min<uint64_t>(kZeros.size(), offset - position_);
      if (auto written = write(std::string_view(kZeros).substr(0, n)); !written) return written;
    }
    return {};
  }
  // The file is written strictly in sequence and never seeked, so offsets may not go backwards.
  // Example: at position 4096, a 100-byte block at offset 8192 writes 4096 zeros and then the 100
  // bytes, leaving the position at 8292.
  Status block(uint64_t offset, std::string_view bytes) {
    if (offset < position_) return fail(fmt::format("archive entry {}: data out of order", quote(stored_)));
    if (auto filled = zerosUpTo(offset); !filled) return filled;
    return write(bytes);
  }

 private:
  Status write(std::string_view bytes) {
    // The budget and the position advance before writeAll runs. A write error is returned to
    // copyEntry, which then stops copying.
    if (!budget_.allows(bytes.size())) return fail(budget_.exceeded(stored_));
    budget_.used += bytes.size();
    position_ += bytes.size();
    return writeAll(fd_, bytes, path_);
  }

  int fd_;
  // These references point at strings owned by copyEntry's caller, which outlive the writer
  // because the writer lives only inside copyEntry.
  const std::string& path_;
  const std::string& stored_;
  Budget& budget_;
  uint64_t position_ = 0;
};

Status copyEntry(archive* a, archive_entry* entry, const std::string& path, const std::string& stored,
                 Budget& budget) {
  // A negative header size is treated as zero. Because the size includes sparse holes, the check
  // below can refuse an entry before any of its data is read.
  const uint64_t size = archive_entry_size(entry) > 0 ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
  // Refused before anything is written: the size counts the holes too.
  if (!budget.allows(size)) return fail(budget.exceeded(stored));
  // Keeps only the rwx bits from the archive, which drops setuid, setgid and sticky, and always
  // adds owner read and write.
  const mode_t mode = (archive_entry_perm(entry) & 0777) | 0600;
  auto fd = createExclusive(path, mode);
  if (!fd) return fail(fd.error());
  EntryWriter writer(*fd, path, stored, budget);
  Status copied;
  const void* block = nullptr;
  size_t length = 0;
  la_int64_t offset = 0;
  // The loop stops on a failed write, the end of the data or a read error. Each
  // archive_read_data_block call yields the next block together with its offset within the entry.
  while (copied) {
    int r = archive_read_data_block(a, &block, &length, &offset);
    if (r == ARCHIVE_EOF) {
      // Zeros pad the file up to the header size, so a trailing hole still gives the file its full
      // length.
      copied = writer.zerosUpTo(size);  // a hole at the end
      break;
    }
    if (r != ARCHIVE_OK || offset < 0) {
      copied = fail(archiveError(a, "read archive data"));
      break;
    }
    copied = writer.block(static_cast<uint64_t>(offset), std::string_view(static_cast<const char*>(block), length));
  }
  // The descriptor is closed whatever happened. A close error replaces the result only when the
  // copy had succeeded, so an earlier error is kept.
  if (::close(*fd) != 0 && copied) copied = fail(osError("close", path, errno));
  return copied;
}

// Reads headers until ARCHIVE_EOF and tolerates ARCHIVE_WARN. Only folders and regular files are
// created. Other entry types are passed over, and libarchive skips their unread data at the next
// header read.
Status extractInto(archive* a, const std::string& work, Budget& budget) {
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a, "read archive header"));
    const char* rawName = archive_entry_pathname(entry);
    const std::string stored = rawName != nullptr ? rawName : "";
    const std::string name = cleanPath(stored);
    // These names are skipped silently rather than failing the extraction. The prefix test also
    // skips a name beginning with "..", such as "..data".
    if (name == "." || name.starts_with("/") || name.starts_with("..")) continue;
    const std::string target = cleanPath(work + "/" + name);
    // A second guard after joining the name to the work folder: a target outside work fails the
    // whole extraction.
    if (!withinDir(work, target)) return fail(fmt::format("archive entry {} escapes destination", quote(stored)));
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      // Folders get 0755 whatever mode the archive records.
      if (auto made = makeDirs(target, 0755); !made) return made;
    } else if (type == AE_IFREG) {
      const std::string parent = std::filesystem::path(target).parent_path().string();
      // Parents are made on demand, because an archive may list a file before its folder or
      // without it.
      if (auto made = makeDirs(parent, 0755); !made) return made;
      if (auto copied = copyEntry(a, entry, target, stored, budget); !copied) return copied;
    }
  }
}

}  // namespace

Status extractTarGz(const std::string& archivePath, const std::string& destination, uint64_t cap) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archiveError(a.get(), "open archive"));
  }
  const std::string work = destination + ".extract.tmp";
  std::error_code ec;
  // Removes any existing work folder first; errors are ignored through `ec`.
  std::filesystem::remove_all(work, ec);
  // A plain mkdir, not makeDirs, so the destination's parent folder must already exist.
  if (::mkdir(work.c_str(), 0755) != 0) return fail(osError("mkdir", work, errno));

  auto budget = budgetFor(work, cap);
  Status done = budget ? extractInto(a.get(), work, *budget) : fail(budget.error());
  if (done) {
    // The destination is removed just before the rename, so the unpacked folder replaces it whole.
    std::filesystem::remove_all(destination, ec);
    if (::rename(work.c_str(), destination.c_str()) != 0) done = fail(osError("rename", work, errno));
  }
  // A failed unpack and a failed rename both delete the work folder.
  if (!done) std::filesystem::remove_all(work, ec);
  return done;
}

}  // namespace tessal::system
