#pragma once
// Unpacking a downloaded gzip-compressed tar archive into a folder. Only
// regular files and folders are taken; links, devices and entries whose
// cleaned name is absolute or climbs out ("..") are skipped. The archive is
// unpacked into "<destination>.extract.tmp", which then replaces the
// destination whole.

#include <string>

#include "common/error.h"

namespace tessal::system {

// Errors: libarchive's text, the file system's, or "archive entry %q
// escapes destination".
[[nodiscard]] Status extractTarGz(const std::string& archive, const std::string& destination);

}  // namespace tessal::system
