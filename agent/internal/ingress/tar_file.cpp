/*
 * Builds and reads tar archives in memory with libarchive. tarFiles sizes one fixed buffer from
 * the entries, writes a ustar header per entry and the file bytes after it, and returns only the
 * bytes libarchive reports as written. readTar walks a tar stream header by header, skips folders,
 * asks the caller's filter about each path, and passes the wanted files' bytes to the callback.
 * Each libarchive handle and entry is owned by a unique_ptr whose deleter frees it on every return
 * path, early error returns included.
 */
#include "agent/internal/ingress/tar_file.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <vector>

namespace tessal::ingress {
namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string why(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<std::string> tarFiles(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  // Room for the headers, the contents and the padding, with plenty to spare.
  size_t room = 64 * 1024;
  // Example: entries of 100 and 0 bytes give 65536 + 1124 + 1024 = 67684 bytes. The buffer is
  // fixed once it is opened, so an archive that needs more than this fails at a write or at close
  // instead of growing.
  for (const TarEntry& e : entries) room += e.content.size() + 1024;
  std::vector<char> buffer(room);
  size_t used = 0;
  // One byte in the last block stops libarchive from padding the output to a whole block, so the
  // archive ends right after its end-of-archive records. Any nonzero result from these setup calls
  // is treated as a failure.
  if (archive_write_set_format_ustar(a.get()) != ARCHIVE_OK || archive_write_set_bytes_in_last_block(a.get(), 1) ||
      archive_write_open_memory(a.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    return fail("tar header: " + why(a.get()));
  }
  for (const TarEntry& e : entries) {
    // A name ending in "/" is written as a directory of size 0, and no data follows its header.
    const bool folder = e.name.ends_with('/');
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    archive_entry_set_size(entry.get(), folder ? 0 : static_cast<la_int64_t>(e.content.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return fail("tar header: " + why(a.get()));
    if (folder) continue;
    // A short write counts as a failure, so the header's size and the bytes written never
    // disagree.
    if (archive_write_data(a.get(), e.content.data(), e.content.size()) != static_cast<la_ssize_t>(e.content.size())) {
      return fail("tar write: " + why(a.get()));
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("tar close: " + why(a.get()));
  // The archive is the first `used` bytes of the buffer; the spare room after them is dropped.
  return std::string(buffer.data(), used);
}

Status readTar(std::string_view data, const std::function<bool(const std::string& path)>& wants,
               const std::function<void(const std::string& path, std::string bytes)>& onEntry) {
  std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return fail("tar read: " + why(a.get()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    // A header read with ARCHIVE_WARN is still processed; any other status but OK and EOF ends the
    // whole read with an error.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail("tar read: " + why(a.get()));
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    // A missing pathname becomes "" and is still offered to `wants`.
    std::string path = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    if (!wants(path)) continue;
    std::string bytes;
    char chunk[16 * 1024];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a.get(), chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    if (n < 0) continue;  // this entry is skipped; the stream goes on
    onEntry(path, std::move(bytes));
  }
}

}  // namespace tessal::ingress
