#include "macapp/Sources/TessalVM/vm_settings.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tessal::vm {

std::optional<std::string> arg(std::span<const std::string> args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<int64_t> parseSignedDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!allDigits(text)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (!negative) {
    if (magnitude > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive + 1) return std::nullopt;
  // -(2^63) has no positive counterpart, so negate in unsigned arithmetic.
  return static_cast<int64_t>(0 - magnitude);
}

std::optional<uint64_t> parseUnsignedDecimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!allDigits(text)) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::optional<VmSettings> parseVmSettings(std::span<const std::string> args) {
  VmSettings s;
  auto kernel = arg(args, "--kernel");
  if (!kernel) return std::nullopt;
  s.kernel = *kernel;
  s.initrd = arg(args, "--initrd");
  s.disk = arg(args, "--disk");
  s.share = arg(args, "--share");
  if (auto v = arg(args, "--cmdline")) s.cmdline = *v;
  if (auto v = arg(args, "--cpus")) s.cpus = parseSignedDecimal(*v).value_or(kDefaultCpus);
  if (auto v = arg(args, "--mem")) {
    s.memMB = parseUnsignedDecimal(*v, std::numeric_limits<uint64_t>::max()).value_or(kDefaultMemMB);
  }
  if (auto v = arg(args, "--docker-sock")) s.dockerSock = *v;
  constexpr uint64_t kMaxPort = std::numeric_limits<uint32_t>::max();
  if (auto v = arg(args, "--vsock-port")) {
    s.vsockPort = static_cast<uint32_t>(parseUnsignedDecimal(*v, kMaxPort).value_or(kDefaultVsockPort));
  }
  if (auto v = arg(args, "--time-port")) {
    s.timePort = static_cast<uint32_t>(parseUnsignedDecimal(*v, kMaxPort).value_or(kDefaultTimePort));
  }
  return s;
}

}  // namespace tessal::vm
