#pragma once
// The host's DHCP lease file, in the block form the app reads: one "{" ...
// "}" block per lease with "key=value" lines. Under passthrough the runner
// writes the guest's lease itself, so the app finds the guest's address by
// the VM's MAC address as it would with a real DHCP server.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessal::vm {

struct Lease {
  std::string name;
  std::string ipAddress;
  std::string macAddress;
  int64_t expiresUnix = 0;
};

// One block: name, ip_address, hw_address and identifier (hardware type 1,
// Ethernet) and lease (the expiry in hexadecimal seconds).
std::string leaseBlock(const Lease& lease);

// fileText without the blocks whose hw_address ends in the lease's MAC
// address, with the lease's block appended. Everything else stays as written.
std::string withLease(std::string_view fileText, const Lease& lease);

// Rewrites the file through a temporary file beside it and a rename, so a
// reader sees the old or the new text, never a part. A missing file counts as
// empty; the file's mode is kept (0644 for a new file).
[[nodiscard]] Status writeLease(const std::filesystem::path& file, const Lease& lease);

}  // namespace tessal::vm
