/*
 * Reads the machine through Linux: /proc/stat and /proc/meminfo text go to their parsers, sysconf
 * gives physical memory and statfs gives a file system. getifaddrs lists the interfaces, and a
 * connected UDP socket gives the outbound source address. Failures come back as errors, or as
 * empty results for interfaces and outboundIP.
 */
#include "agent/internal/telemetry/host_stats.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "agent/internal/telemetry/meminfo.h"
#include "common/os_error.h"
#include "common/read_file.h"

namespace tessal::telemetry {

Result<FileSystemStats> statFileSystem(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return fail(osError("statfs", path, errno));
  return FileSystemStats{static_cast<uint64_t>(st.f_blocks), static_cast<uint64_t>(st.f_bavail),
                         static_cast<uint64_t>(st.f_frsize)};
}

Result<CPUTicks> LinuxHostStats::cpuTicks() {
  auto text = readFile("/proc/stat");
  if (!text) return fail(text.error());
  return parseProcStat(*text);
}

Result<uint64_t> LinuxHostStats::physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when a value is unknown, and zero is treated the same way.
  if (pages <= 0 || pageSize <= 0) return fail("sysconf: physical memory unknown");
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

Result<uint64_t> LinuxHostStats::memoryUsed() {
  auto text = readFile("/proc/meminfo");
  if (!text) return fail(text.error());
  Meminfo m = parseMeminfo(*text);
  if (!m.memTotalKiB || !m.memAvailableKiB) return fail("/proc/meminfo: no MemTotal or MemAvailable");
  // MemAvailable is clamped to MemTotal so the subtraction cannot wrap. Multiplying by 1024 turns
  // KiB into bytes.
  uint64_t availableKiB = std::min(*m.memAvailableKiB, *m.memTotalKiB);
  return (*m.memTotalKiB - availableKiB) * 1024;
}

std::vector<NetInterface> LinuxHostStats::interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // getifaddrs gives one entry per address, plus entries with no address, so entries are merged by
  // interface index.
  std::map<unsigned, NetInterface> byIndex;  // the system's order is the index order
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    unsigned index = ::if_nametoindex(ifa->ifa_name);
    NetInterface& iface = byIndex[index];
    iface.name = ifa->ifa_name;
    // Flags are rewritten from each entry of the interface, so the last one read stands.
    iface.up = (ifa->ifa_flags & IFF_UP) != 0;
    iface.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry without an address still records the interface, for example an up interface with no
    // IP.
    if (ifa->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    // Families other than IPv4 and IPv6, such as link-layer entries, add no address.
    if (ifa->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, buf, sizeof buf);
      iface.addresses.emplace_back(buf);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, buf, sizeof buf);
      iface.addresses.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [index, iface] : byIndex) out.push_back(std::move(iface));
  return out;
}

std::string LinuxHostStats::outboundIP(const std::string& probe) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  // Only IPv4 text is accepted. Port 80 is there only to make connect() valid.
  if (probe.empty() || ::inet_pton(AF_INET, probe.c_str(), &to.sin_addr) != 1) return "";
  // SOCK_CLOEXEC keeps the socket out of any program this process starts.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char buf[INET_ADDRSTRLEN] = {};
  // connect() on UDP only picks the route and source address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) != nullptr) {
    // If connect, getsockname or inet_ntop fails, out stays "".
    out = buf;
  }
  ::close(fd);
  return out;
}

}  // namespace tessal::telemetry
