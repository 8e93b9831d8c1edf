#pragma once
// This machine's facts fixed for a test: a Debian 12 computer "Ada's Studio"
// with a 4-core "Example CPU", 16 GB of memory and 123.4 of 500 GB free,
// read from files in a temporary root as MacInfo::current reads them.

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "Platform/mac_info.h"

namespace tessal::app::testing {

class FixedMacFacts {
 public:
  FixedMacFacts() {
    sources.root = dir_.path().toStdString();
    sources.hostName = [] { return std::optional<std::string>("studio"); };
    sources.machine = [] { return std::optional<std::string>("x86_64"); };
    sources.memoryBytes = [] { return std::optional<uint64_t>(17179869184ULL); };
    sources.onlineProcessors = [] { return 4; };
    sources.rootVolume = [] { return std::optional<std::pair<uint64_t, uint64_t>>({500000000000ULL, 123400000000ULL}); };
    file("etc/machine-info", "PRETTY_HOSTNAME=\"Ada's Studio\"\n");
    file("etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
    std::string cpuinfo;
    for (int core = 0; core < 4; ++core) {
      cpuinfo += "processor\t: " + std::to_string(core) +
                 "\nmodel name\t: Example CPU\nphysical id\t: 0\ncore id\t\t: " + std::to_string(core) + "\n\n";
    }
    file("proc/cpuinfo", cpuinfo);
  }

  // Writes (or replaces) a file under the root.
  void file(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(sources.root) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  MacFactSources sources;

 private:
  QTemporaryDir dir_;
};

}  // namespace tessal::app::testing
