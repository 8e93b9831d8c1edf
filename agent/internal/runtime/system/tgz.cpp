#include "agent/internal/runtime/system/tgz.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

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

Error archiveError(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? std::string(text) : std::string(fallback));
}

Status copyEntry(archive* a, const std::string& path, mode_t mode) {
  auto fd = createExclusive(path, mode);
  if (!fd) return fail(fd.error());
  Status copied;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (copied) {
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      copied = fail(archiveError(a, "read archive data"));
      break;
    }
    // Sparse entries come with offsets; the file is written where they say.
    if (::lseek(*fd, offset, SEEK_SET) < 0) {
      copied = fail(osError("seek", path, errno));
      break;
    }
    copied = writeAll(*fd, std::string_view(static_cast<const char*>(block), size), path);
  }
  if (::close(*fd) != 0 && copied) copied = fail(osError("close", path, errno));
  return copied;
}

Status extractInto(archive* a, const std::string& work) {
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a, "read archive header"));
    const char* rawName = archive_entry_pathname(entry);
    const std::string stored = rawName != nullptr ? rawName : "";
    const std::string name = cleanPath(stored);
    if (name == "." || name.starts_with("/") || name.starts_with("..")) continue;
    const std::string target = cleanPath(work + "/" + name);
    if (!withinDir(work, target)) return fail(fmt::format("archive entry {} escapes destination", quote(stored)));
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto made = makeDirs(target, 0755); !made) return made;
    } else if (type == AE_IFREG) {
      const std::string parent = std::filesystem::path(target).parent_path().string();
      if (auto made = makeDirs(parent, 0755); !made) return made;
      const mode_t mode = (archive_entry_perm(entry) & 0777) | 0600;
      if (auto copied = copyEntry(a, target, mode); !copied) return copied;
    }
  }
}

}  // namespace

Status extractTarGz(const std::string& archivePath, const std::string& destination) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archiveError(a.get(), "open archive"));
  }
  const std::string work = destination + ".extract.tmp";
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  if (::mkdir(work.c_str(), 0755) != 0) return fail(osError("mkdir", work, errno));

  Status done = extractInto(a.get(), work);
  if (done) {
    std::filesystem::remove_all(destination, ec);
    if (::rename(work.c_str(), destination.c_str()) != 0) done = fail(osError("rename", work, errno));
  }
  if (!done) std::filesystem::remove_all(work, ec);
  return done;
}

}  // namespace tessal::system
