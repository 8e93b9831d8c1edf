/*
 * Puts the installed helper's systemd unit into effect. On the machine's own root with systemd
 * running, enableHelper runs systemctl through daemon-reload, enable and restart, and stops at the
 * first step that fails. Otherwise writeEnableLink lays the multi-user.target.wants link by hand.
 * On the machine's own root, startDetached then launches the helper with "serve", unless
 * rootProcessRuns finds a root process already running it.
 */
#include "macapp/Sources/TessalHelperInstall/helper_service.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/cleanpath.h"
#include "common/make_dirs.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/trim_space.h"
#include "macapp/Sources/TessalHelperInstall/helper_unit.h"
#include "macapp/Sources/TessalHelperInstall/running_helper.h"

extern char** environ;

namespace tessal::helperinstall {
namespace {

// Runs systemctl with args, its stdout and stderr merged. Both a failure to run and a nonzero exit
// fail. A nonzero exit gives "systemctl <args>: <exit message>: <trimmed output>", and the output
// part is left off when it is empty.
Status systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.combineOutput = true;
  auto ran = runProcess(argv, options);
  if (!ran) return fail(ran.error());
  if (auto exited = ran->exitStatus(); !exited) {
    std::string said(trimSpace(ran->output));
    return fail(fmt::format("systemctl {}: {}{}", fmt::join(args, " "), exited.error().message(),
                            said.empty() ? "" : ": " + said));
  }
  return {};
}

// <folder>/multi-user.target.wants/<unit> -> ../<unit>, replaced whole.
Status writeEnableLink(const std::filesystem::path& unitFolder) {
  const auto wants = unitFolder / "multi-user.target.wants";
  if (auto made = makeDirs(wants.string(), 0755); !made) return made;
  const auto link = wants / kHelperUnitName;
  const auto temp = wants / ("." + std::string(kHelperUnitName) + ".new");
  ::unlink(temp.c_str());
  const std::string target = "../" + std::string(kHelperUnitName);
  if (::symlink(target.c_str(), temp.c_str()) != 0) return fail(osError("symlink", temp.string(), errno));
  // rename replaces an existing link in one step, so the enable link is never absent in between.
  if (::rename(temp.c_str(), link.c_str()) != 0) return fail(osError("rename", link.string(), errno));
  return {};
}

// The helper in a session of its own, its standard streams on /dev/null, not
// waited for: it outlives the installer. It holds no other descriptor: what
// the installer got from whoever ran it would stay open in a root daemon.
Status startDetached(const std::string& helperPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int stream : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string serve = "serve";
  std::string program = helperPath;
  char* argv[] = {program.data(), serve.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, helperPath.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so that number is what is
  // reported.
  if (spawned != 0) return fail(osError("start", helperPath, spawned));
  return {};
}

}  // namespace

Status enableHelper(const HelperService& service) {
  const bool machineRoot = cleanPath(service.root.string()) == "/";
  // /run/systemd/system exists only while systemd is the running service manager.
  if (machineRoot && ::access("/run/systemd/system", F_OK) == 0) {
    // daemon-reload comes first so systemd reads the unit just written; restart starts the helper,
    // or replaces a running one with the new copy.
    for (const auto& step : {std::vector<std::string>{"daemon-reload"},
                             std::vector<std::string>{"enable", std::string(kHelperUnitName)},
                             std::vector<std::string>{"restart", std::string(kHelperUnitName)}}) {
      if (auto done = systemctl(step); !done) return done;
    }
    return {};
  }
  if (auto linked = writeEnableLink(service.unitFolder); !linked) return linked;
  if (machineRoot && !rootProcessRuns(service.helperPath)) return startDetached(service.helperPath);
  return {};
}

}  // namespace tessal::helperinstall
