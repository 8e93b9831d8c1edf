/*
 * Zips the regular files directly inside a folder. writeArchive lists and sorts them and opens a
 * libarchive zip writer on the target path. addFile then streams each file in under its bare file
 * name. zipFolder removes the target when any step fails and puts the archive's path in front of
 * the error. Symlinks and subfolders are skipped, and files are opened without following links.
 */
#include "Platform/zip_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;

using WriterPtr = std::unique_ptr<archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// Gives libarchive's message for the last failure on a, or a fixed text when it has none.
std::string archiveText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "archive error";
}

Status addFile(archive* zip, const fs::path& file) {
  // O_NOFOLLOW makes open fail if the entry has become a symlink since it was listed.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(osError("open", file.string(), errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", file.string(), errno));
  EntryPtr entry(archive_entry_new(), &archive_entry_free);
  archive_entry_set_pathname(entry.get(), file.filename().c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  // Every entry gets mode 0644, whatever the file's own permissions are.
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (archive_write_header(zip, entry.get()) != ARCHIVE_OK) return fail(Error(archiveText(zip)));
  std::array<char, 64 * 1024> buffer{};
  // The header promised st_size bytes: a file that grows meanwhile is cut there.
  for (off_t left = st.st_size; left > 0;) {
    // Reads the smaller of the 64 KiB buffer and what the header still owes; for example, a 100
    // KiB file is read as 64 KiB and then 36 KiB.
    ssize_t n = ::read(fd.get(), buffer.data(), static_cast<size_t>(std::min<off_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("read", file.string(), errno));
    if (n == 0) return fail(file.string() + ": file shrank while archived");
    if (archive_write_data(zip, buffer.data(), static_cast<size_t>(n)) < 0) return fail(Error(archiveText(zip)));
    left -= n;
  }
  return {};
}

Status writeArchive(const fs::path& folder, const fs::path& path) {
  std::vector<fs::path> files;
  std::error_code ec;
  // An entry whose type cannot be read is skipped, but an error while iterating stops the listing
  // and fails the whole archive.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->symlink_status(typeError).type() == fs::file_type::regular) files.push_back(it->path());
  }
  if (ec) return fail(osError("open", folder.string(), ec.value()));
  // Sorted by path, so the order of entries does not depend on the order the directory returns
  // them in.
  std::sort(files.begin(), files.end());

  WriterPtr zip(archive_write_new(), &archive_write_free);
  if (archive_write_set_format_zip(zip.get()) != ARCHIVE_OK ||
      archive_write_open_filename(zip.get(), path.c_str()) != ARCHIVE_OK) {
    return fail(Error(archiveText(zip.get())));
  }
  for (const auto& file : files) {
    if (auto added = addFile(zip.get(), file); !added) return added;
  }
  if (archive_write_close(zip.get()) != ARCHIVE_OK) return fail(Error(archiveText(zip.get())));
  return {};
}

}  // namespace

Status zipFolder(const fs::path& folder, const fs::path& archive) {
  auto written = writeArchive(folder, archive);
  if (written) return {};
  std::error_code ec;
  fs::remove(archive, ec);
  return fail(Error("zip " + archive.string() + ": " + written.error().message(), written.error()));
}

}  // namespace tessal::app
