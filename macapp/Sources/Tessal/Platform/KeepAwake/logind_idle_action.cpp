#include "Platform/KeepAwake/logind_idle_action.h"

#include <fstream>
#include <map>

#include "common/trim_space.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;

// The file's own IdleAction= of [Login], the last one; none where it has none.
std::optional<std::string> idleActionIn(const fs::path& file) {
  std::ifstream in(file);
  std::optional<std::string> action;
  bool login = false;
  for (std::string raw; std::getline(in, raw);) {
    const std::string line(trimSpace(raw));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      login = line == "[Login]";
      continue;
    }
    const auto equals = line.find('=');
    if (!login || equals == std::string::npos || trimSpace(std::string_view(line).substr(0, equals)) != "IdleAction") {
      continue;
    }
    action = std::string(trimSpace(std::string_view(line).substr(equals + 1)));
  }
  return action;
}

}  // namespace

std::optional<LogindIdleAction> logindIdleAction(const fs::path& root) {
  std::vector<fs::path> files{"/etc/systemd/logind.conf"};
  std::map<std::string, fs::path> dropIns;  // by name: the first folder's wins
  for (const char* folder : {"/etc/systemd/logind.conf.d", "/run/systemd/logind.conf.d",
                             "/usr/local/lib/systemd/logind.conf.d", "/usr/lib/systemd/logind.conf.d"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root / fs::path(folder).relative_path(), ec)) {
      const std::string name = entry.path().filename().string();
      if (entry.path().extension() == ".conf") dropIns.try_emplace(name, fs::path(folder) / name);
    }
  }
  for (const auto& [name, file] : dropIns) files.push_back(file);
  std::optional<LogindIdleAction> found;
  for (const fs::path& file : files) {
    if (auto action = idleActionIn(root / file.relative_path())) found = LogindIdleAction{*action, file};
  }
  // An empty assignment sets it back to the default.
  if (found && found->action.empty()) return std::nullopt;
  return found;
}

}  // namespace tessal::app
