#pragma once
// The runner's command line. Each flag is looked up on its own: its value is
// the argument after the flag's first occurrence, whatever it looks like; a
// value that does not parse falls back to the default. There is no help text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessal::vm {

inline constexpr std::string_view kDefaultCmdline = "console=hvc0";
inline constexpr std::string_view kDefaultDockerSock = "/tmp/tessal-docker.sock";
inline constexpr int64_t kDefaultCpus = 2;
inline constexpr uint64_t kDefaultMemMB = 2048;
inline constexpr uint32_t kDefaultVsockPort = 2375;
inline constexpr uint32_t kDefaultTimePort = 2376;

struct VmSettings {
  std::string kernel;  // paths as written; relative ones are taken from the current folder
  std::optional<std::string> initrd;
  std::optional<std::string> disk;
  std::optional<std::string> share;
  std::string cmdline{kDefaultCmdline};
  int64_t cpus = kDefaultCpus;
  uint64_t memMB = kDefaultMemMB;
  std::string dockerSock{kDefaultDockerSock};
  uint32_t vsockPort = kDefaultVsockPort;
  uint32_t timePort = kDefaultTimePort;
};

// The value after the first element equal to flag (the program path is
// scanned too); absent when the flag does not occur or is the last element.
std::optional<std::string> arg(std::span<const std::string> args, std::string_view flag);

// Decimal numbers as the flags take them: an optional "+" (and "-" for the
// signed form), then digits only, within the type's range.
std::optional<int64_t> parseSignedDecimal(std::string_view text);
std::optional<uint64_t> parseUnsignedDecimal(std::string_view text, uint64_t max);

// The settings, read in the runner's order; nullopt when "--kernel" is absent.
std::optional<VmSettings> parseVmSettings(std::span<const std::string> args);

}  // namespace tessal::vm
