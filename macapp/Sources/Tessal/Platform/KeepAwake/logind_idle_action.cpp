#include "Platform/KeepAwake/logind_idle_action.h"

#include <fstream>
#include <map>

#include "common/trim_space.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;

struct Action {
  std::string_view name;
  bool sleepsOrEnds;
};

// The values logind reads for IdleAction=. "sleep" and
// "secure-attention-key" come with newer logind, which an older one
// ignores; factory-reset starts a target that holds nothing of its own.
constexpr Action kActions[] = {
    {"ignore", false},
    {"poweroff", true},
    {"reboot", true},
    {"halt", true},
    {"kexec", true},
    {"suspend", true},
    {"hibernate", true},
    {"hybrid-sleep", true},
    {"suspend-then-hibernate", true},
    {"sleep", true},
    {"lock", false},
    {"factory-reset", false},
    {"secure-attention-key", false},
};

const Action* actionNamed(std::string_view name) {
  for (const Action& action : kActions) {
    if (action.name == name) return &action;
  }
  return nullptr;
}

// The file's own IdleAction= of [Login] that logind takes, the last one it
// can read; none where it has none.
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
    const std::string_view value = trimSpace(std::string_view(line).substr(equals + 1));
    if (actionNamed(value) != nullptr) action = std::string(value);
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
  return found;
}

bool sleepsOrEndsTheSession(std::string_view action) {
  const Action* known = actionNamed(action);
  return known != nullptr && known->sleepsOrEnds;
}

fs::path laterDropIn(const fs::path& file) {
  // Drop-ins are read in the byte order of their names, whatever folder
  // holds them. The stem followed by ".t…" sorts after the stem followed by
  // ".conf".
  const std::string after = file.filename().string();
  std::string name = "99-tessal-idle.conf";
  if (name <= after) name = file.stem().string() + ".tessal-idle.conf";
  return fs::path("/etc/systemd/logind.conf.d") / name;
}

}  // namespace tessal::app
