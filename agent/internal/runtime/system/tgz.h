#pragma once
// Unpacking a downloaded gzip-compressed tar archive into a folder. Only
// regular files and folders are taken; links, devices and entries whose
// cleaned name is absolute or climbs out ("..") are skipped. The archive is
// unpacked into "<destination>.extract.tmp", which then replaces the
// destination whole; a failed unpack leaves the destination as it was.
//
// What an archive may write is bounded: all its files together at most the
// free space of the file system it unpacks to, and at most `cap`. A sparse
// entry counts at its full size: its holes are written as zeros, never
// skipped by seeking to the offsets the archive names.

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tessal::system {

// The most any archive unpacks to, whatever the free space: a host
// service's program with its libraries is a few GiB.
inline constexpr uint64_t kUnpackCap = uint64_t{8} << 30;

// Errors: libarchive's text, the file system's, "archive entry %q escapes
// destination", "archive entry %q: archive unpacks to more than <n> bytes
// (the cap|the free space of <folder>)", "archive entry %q: data out of
// order".
[[nodiscard]] Status extractTarGz(const std::string& archive, const std::string& destination,
                                  uint64_t cap = kUnpackCap);

}  // namespace tessal::system
