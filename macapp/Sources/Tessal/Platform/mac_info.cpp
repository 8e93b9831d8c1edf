/*
 * Gathers this machine's facts from files under the sources' root and from the sources'
 * replaceable callbacks. Any missing or unreadable fact becomes a default rather than a failure.
 * Small parsers read os-release and machine-info as KEY=value lines, /proc/cpuinfo as "key :
 * value" records split by blank lines, and each DMI file as one trimmed value. MacInfo::current is
 * the main path: it calls computerName and sysctlString, reads cpuinfo once for both the processor
 * name and the core count, and reads os-release again for each key. Only then does it ask the
 * callbacks for the machine type, memory and root volume. Nothing is kept between calls.
 */
#include "Platform/mac_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <set>

#include "Platform/volume_space.h"
#include "common/lines.h"
#include "common/read_file.h"
#include "common/trim_space.h"

namespace tessal::app {

namespace {

// An unreadable file and one holding only whitespace both give nullopt, so each caller's value_or
// default covers both.
std::optional<std::string> readTrimmed(const MacFactSources& s, const char* relative) {
  auto text = readFile(s.root / relative);
  if (!text) return std::nullopt;
  std::string value(trimSpace(*text));
  if (value.empty()) return std::nullopt;
  return value;
}

// A KEY=value file (os-release, machine-info); quotes around the value are
// dropped with their shell escapes.
std::optional<std::string> keyValue(std::string_view text, std::string_view key) {
  Lines lines(text);
  std::optional<std::string> found;
  for (std::string_view line; lines.next(line);) {
    // The exact key must be followed directly by '=': key ID matches "ID=debian" but not
    // "ID_LIKE=debian", and a space before '=' hides the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value(line.substr(key.size() + 1));
    // A value is unquoted only when it starts and ends with the same quote character; a lone or
    // mismatched quote is kept as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      std::string unquoted;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash is dropped and the next character kept: "a\"b" (quotes included) gives a"b.
        // A backslash just before the closing quote fails i + 2 < size and stays literal.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        unquoted += value[i];
      }
      value = unquoted;
    }
    // Each matching line overwrites the one before, so the last occurrence of a key wins.
    found = value;
  }
  return found;
}

// The usr/lib file is tried only when the etc file cannot be read; a readable etc file that lacks
// the key gives nullopt. The file is read again on every call.
std::optional<std::string> osRelease(const MacFactSources& s, std::string_view key) {
  auto text = readFile(s.root / "etc/os-release");
  if (!text) text = readFile(s.root / "usr/lib/os-release");
  if (!text) return std::nullopt;
  return keyValue(*text, key);
}

std::optional<std::string> cpuinfoValue(std::string_view text, std::string_view key) {
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Keys are compared after trimming because cpuinfo pads them with tabs, as in "core id\t\t:
    // 0".
    if (trimSpace(line.substr(0, colon)) != key) continue;
    std::string value(trimSpace(line.substr(colon + 1)));
    // An empty value is passed over so a later line with the same key can supply one; otherwise
    // the first processor block's value wins.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// What to call the processor. x86 names a model; Arm kernels name the
// designer by its implementer code only (and old ones a "Hardware" line).
std::optional<std::string> processorName(std::string_view cpuinfo) {
  if (auto model = cpuinfoValue(cpuinfo, "model name")) return model;
  if (auto hardware = cpuinfoValue(cpuinfo, "Hardware")) return hardware;
  // Reached only when neither a "model name" line nor a "Hardware" line has a value.
  auto implementer = cpuinfoValue(cpuinfo, "CPU implementer");
  if (!implementer) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> designers[] = {
      {"0x41", "Arm"},     {"0x42", "Broadcom"}, {"0x43", "Cavium"},   {"0x48", "HiSilicon"}, {"0x4e", "NVIDIA"},
      {"0x50", "Ampere"},  {"0x51", "Qualcomm"},  {"0x61", "Apple"},    {"0xc0", "Ampere"}};
  for (const auto& [code, designer] : designers) {
    if (*implementer == code) return std::string(designer) + " processor";
  }
  // A code missing from the table is shown verbatim: 0x99 gives "Arm processor (implementer
  // 0x99)".
  return "Arm processor (implementer " + *implementer + ")";
}

// Distinct (physical id, core id) pairs; none when cpuinfo names no cores.
std::optional<int> physicalCores(std::string_view text) {
  std::set<std::pair<std::string, std::string>> cores;
  // Starts at "0" so kernels that print no physical id still count each core id once.
  std::string physical = "0";
  std::string core;  // empty: this processor names no core
  // Runs at each blank line and once at the end. It records the block's pair only when a core id
  // was named, then resets both for the next processor block.
  auto flush = [&] {
    if (!core.empty()) cores.emplace(physical, core);
    physical = "0";
    core.clear();
  };
  Lines lines(text);
  for (std::string_view line; lines.next(line);) {
    if (trimSpace(line).empty()) {
      flush();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trimSpace(line.substr(0, colon));
    std::string value(trimSpace(line.substr(colon + 1)));
    if (key == "physical id") physical = value;
    if (key == "core id") core = value;
  }
  flush();
  // Returns nullopt rather than 0 when no block named a core, so current falls back to the online
  // processor count.
  if (cores.empty()) return std::nullopt;
  return static_cast<int>(cores.size());
}

// Maps uname's machine names to the engine's architecture names; any other name passes through
// unchanged.
std::string engineArchitecture(const std::string& machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return machine;
}

int majorOf(const std::string& version) {
  int major = 0;
  // Reads leading digits only and ignores the error: "12.5" gives 12, while "" or "bookworm/sid"
  // leave 0.
  std::from_chars(version.data(), version.data() + version.size(), major);
  return major;
}

// The Debian release a system is built from, by /etc/debian_version: a
// number on Debian itself ("12.5"), a codename on its derivatives
// ("bookworm/sid" on Ubuntu 22.04). 0 when unknown.
int debianBaseOf(const MacFactSources& s) {
  auto text = readTrimmed(s, "etc/debian_version");
  if (!text || text->empty()) return 0;
  // A numeric file wins; only text without a leading positive number is looked up as a codename.
  if (int major = majorOf(*text); major > 0) return major;
  static constexpr std::pair<std::string_view, int> kCodenames[] = {
      {"stretch", 9}, {"buster", 10}, {"bullseye", 11}, {"bookworm", 12}, {"trixie", 13}, {"forky", 14}, {"duke", 15}};
  // Takes the text before the first '/', or all of it when there is none, since substr treats npos
  // as "to the end": "bookworm/sid" gives "bookworm", hence 12.
  const std::string_view codename = std::string_view(*text).substr(0, text->find('/'));
  for (const auto& [name, major] : kCodenames) {
    if (codename == name) return major;
  }
  return 0;
}

}  // namespace

// llround rounds halves away from zero: 15.5 gives 16 and 15.49 gives 15.
int wholeMemoryGB(double gib) { return static_cast<int>(std::llround(gib)); }

MacFactSources MacFactSources::system() {
  MacFactSources s;
  s.hostName = []() -> std::optional<std::string> {
    char buf[256] = {};
    // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte
    // stays a terminator even for a truncated name.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    return std::string(buf);
  };
  s.machine = []() -> std::optional<std::string> {
    utsname u{};
    if (::uname(&u) != 0) return std::nullopt;
    return std::string(u.machine);
  };
  s.memoryBytes = []() -> std::optional<uint64_t> {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long size = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for an unknown value; either non-positive figure means no answer rather
    // than a zero or wrapped product.
    if (pages <= 0 || size <= 0) return std::nullopt;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
  };
  // The max keeps the count at 1 or more even when sysconf fails with -1.
  s.onlineProcessors = [] { return static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN))); };
  s.rootVolume = []() -> std::optional<std::pair<uint64_t, uint64_t>> {
    auto root = volumeSpace("/");
    if (!root) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{root->total, root->available};
  };
  s.volume = volumeSpace;
  s.engine = hostEngineStatus;
  return s;
}

std::string MacInfo::computerName(const MacFactSources& s) {
  if (auto text = readFile(s.root / "etc/machine-info")) {
    // An empty PRETTY_HOSTNAME counts as absent and falls through to the host name.
    if (auto pretty = keyValue(*text, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return *pretty;
  }
  // An unset callback is treated like one that failed.
  auto name = s.hostName ? s.hostName() : std::nullopt;
  if (!name) return "Mac";
  // Cuts exactly the six characters of ".local": "studio.local" gives "studio".
  if (name->ends_with(".local")) name->resize(name->size() - 6);
  return *name;
}

std::optional<std::string> MacInfo::sysctlString(const std::string& name, const MacFactSources& s) {
  // Any other name gives nullopt without reading a file.
  if (name != "hw.model") return std::nullopt;
  return readTrimmed(s, "sys/class/dmi/id/product_name");
}

std::string MacInfo::hardwareUUID(const MacFactSources& s) {
  return readTrimmed(s, "sys/class/dmi/id/product_uuid").value_or("");
}

MacInfo MacInfo::current(const MacFactSources& s) {
  MacInfo info;
  info.hostName = computerName(s);
  info.model = sysctlString("hw.model", s).value_or("Unknown computer");
  auto cpuinfo = readFile(s.root / "proc/cpuinfo");
  info.chip = (cpuinfo ? processorName(*cpuinfo) : std::nullopt).value_or("Unknown");
  auto cores = cpuinfo ? physicalCores(*cpuinfo) : std::nullopt;
  // With no core pairs, the count comes from the online-processor callback, or is 1 when that
  // callback is unset.
  info.cpuCores = cores ? *cores : (s.onlineProcessors ? s.onlineProcessors() : 1);
  info.osVersion = osRelease(s, "PRETTY_NAME").value_or("Linux");
  // VERSION_ID "12" gives 12; "18.04" gives 18; an absent VERSION_ID gives 0.
  info.osMajorVersion = majorOf(osRelease(s, "VERSION_ID").value_or(""));
  info.osName = osRelease(s, "NAME").value_or("");
  info.osId = osRelease(s, "ID").value_or("");
  info.osIdLike = osRelease(s, "ID_LIKE").value_or("");
  info.osVersionId = osRelease(s, "VERSION_ID").value_or("");
  info.osCodename = osRelease(s, "VERSION_CODENAME").value_or("");
  // Debian's own VERSION_ID is its release; testing has none.
  info.debianBase = info.osId == "debian" && info.osMajorVersion > 0 ? info.osMajorVersion : debianBaseOf(s);
  if (auto chassis = readTrimmed(s, "sys/class/dmi/id/chassis_type")) {
    int value = 0;
    auto [end, ec] = std::from_chars(chassis->data(), chassis->data() + chassis->size(), value);
    // Set only when the whole text parses as an integer: "10" gives 10, while trailing text or an
    // unparsable value leaves chassisType unset.
    if (ec == std::errc() && end == chassis->data() + chassis->size()) info.chassisType = value;
  }
  auto machine = s.machine ? s.machine() : std::nullopt;
  // Falls back to "arm64" when no machine name is available.
  info.architecture = machine ? engineArchitecture(*machine) : "arm64";
  if (auto bytes = s.memoryBytes ? s.memoryBytes() : std::nullopt) {
    // Divides by 2^30: 17179869184 bytes gives 16.0.
    info.physicalMemoryGB = static_cast<double>(*bytes) / 1073741824.0;
  }
  if (auto volume = s.rootVolume ? s.rootVolume() : std::nullopt) {
    // Disk figures use decimal gigabytes (1e9), unlike memory: 500000000000 bytes gives 500.0.
    info.diskTotalGB = static_cast<double>(volume->first) / 1e9;
    info.diskFreeGB = static_cast<double>(volume->second) / 1e9;
  }
  return info;
}

}  // namespace tessal::app
