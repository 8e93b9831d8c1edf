#pragma once
// The seam in place of the platform's virtualization framework: what the
// runner needs from a virtual machine and nothing more. The Linux backend is
// host passthrough (passthrough_backend.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace tessal::vm {

// The guest's fixed MAC address; the app finds the guest's lease by it.
inline constexpr std::string_view kGuestMac = "e2:8b:37:71:13:43";
// Tag of the shared folder in the guest.
inline constexpr std::string_view kShareTag = "tessal-data";

struct VmConfiguration {
  std::filesystem::path kernel;
  std::optional<std::filesystem::path> initrd;
  std::string cmdline;
  int64_t cpus = 0;
  uint64_t memMB = 0;
  std::string macAddress{kGuestMac};
  std::optional<std::filesystem::path> share;
  // The host socket the runner's Docker relay listens on.
  std::string relaySocket;
};

// The VM's socket (vsock) device. Used on the VM queue only.
class VsockDevice {
 public:
  virtual ~VsockDevice() = default;
  // A stream connection to a guest port; the descriptor belongs to the caller.
  // Fails when nothing in the guest listens on the port.
  [[nodiscard]] virtual Result<UniqueFd> connect(uint32_t port) = 0;
};

// How the VM reports its end. Called on the VM queue, at most once.
class VmDelegate {
 public:
  virtual ~VmDelegate() = default;
  virtual void guestDidStop() = 0;
  virtual void didStopWithError(const Error& error) = 0;
};

class VmBackend {
 public:
  virtual ~VmBackend() = default;
  // Attaches a raw disk image read-write as the VM's only block device.
  [[nodiscard]] virtual Status attachDisk(const std::filesystem::path& image) = 0;
  // Whether the configuration can run on this platform; the error says why not.
  [[nodiscard]] virtual Status validate(const VmConfiguration& config) = 0;
  // Starts the VM (on the VM queue); the delegate hears of its end.
  [[nodiscard]] virtual Status start(const VmConfiguration& config, VmDelegate& delegate) = 0;
  // The started VM's socket device, or null when it has none.
  virtual VsockDevice* socketDevice() = 0;
};

}  // namespace tessal::vm
