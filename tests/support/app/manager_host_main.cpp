// The app's side of one hosting program, alone in a process of its own, so a
// test can end it as the app may end (SIGKILL, a crash):
//   tessal_manager_host agent|vm HOME BUNDLE PIDFILE
// Starts the bundle's agent (or VM runner, on the relay socket "relay.sock"
// in HOME) with the AgentManager (or VMManager) in the places HOME and
// BUNDLE, writes the child's process id to PIDFILE (whole: a temporary file,
// then a rename), then runs its event loop until it is ended.

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Core/places.h"
#include "Core/qt_scheduler.h"
#include "Core/settings_file.h"
#include "Stack/agent_manager.h"
#include "Stack/vm_manager.h"

using namespace tessal::app;

namespace {

int started(pid_t child, const std::filesystem::path& pidFile, const std::string& failure) {
  if (child == 0) {
    std::fprintf(stderr, "tessal_manager_host: nothing started: %s\n", failure.c_str());
    return 1;
  }
  const auto temporary = pidFile.string() + ".tmp";
  std::ofstream(temporary) << child << "\n";
  std::filesystem::rename(temporary, pidFile);
  return QCoreApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: tessal_manager_host agent|vm HOME BUNDLE PIDFILE\n");
    return 2;
  }
  const std::string which = argv[1];
  const std::filesystem::path home = argv[2];
  const Places places(home, argv[3]);
  const std::filesystem::path pidFile = argv[4];
  if (which == "agent") {
    AgentManager agent(places);
    agent.start({"http://127.0.0.1:9", "dev", "tok", "", "", std::nullopt, std::nullopt});
    return started(agent.pid(), pidFile, agent.state().message);
  }
  if (which == "vm") {
    auto scheduler = QtScheduler::create();
    if (!scheduler) return 1;
    SettingsFile settings(places.preferencesFile());
    VMManager vm({.places = places,
                  .defaults = settings,
                  .scheduler = **scheduler,
                  .dockerSocketPath = (home / "relay.sock").string(),
                  .leaseFile = home / "leases"});
    vm.start();
    return started(vm.pid(), pidFile, vm.state().message);
  }
  std::fprintf(stderr, "tessal_manager_host: unknown program %s\n", which.c_str());
  return 2;
}
