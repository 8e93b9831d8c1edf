#pragma once
// What a removal procedure reaches, made for one test: an owner whose answer
// the test sets, agent and engine sockets in a short folder of their own
// (absent until a test serves them or leaves a stopped engine's), an empty process table unless a test
// names one (never the machine's runners), a data remover that can refuse the data disk.

#include <sys/socket.h>

#include <QString>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Platform/process_table.h"
#include "Platform/owner_authenticator.h"
#include "Stack/agent_manager.h"
#include "Stack/local_hosting_data.h"
#include "AppState/account_removal.h"
#include "AppState/removal_marker.h"
#include "common/cleanpath.h"
#include "common/unique_fd.h"
#include "macapp/Sources/HelperKit/unix_socket.h"
#include "tests/support/app/app_state_fixture.h"
#include "tests/support/program_runner.h"

namespace tessal::app::testing {

namespace fs = std::filesystem;
using AccountRemoval::Services;

inline OwnerAuthOutcome authorised() { return {OwnerAuthOutcome::Kind::authorised, {}}; }
inline OwnerAuthOutcome refused() { return {OwnerAuthOutcome::Kind::refused, {}}; }
inline OwnerAuthOutcome unavailable(QString line) { return {OwnerAuthOutcome::Kind::unavailable, std::move(line)}; }

// An owner whose answer the test sets; it counts the times it was asked.
class FakeOwner final : public OwnerAuthenticator {
 public:
  Task<OwnerAuthOutcome> authenticate(OwnerAuthAction) override {
    ++asked;
    co_return next;
  }
  OwnerAuthOutcome next = authorised();
  int asked = 0;
};

class Rig {
 public:
  explicit Rig(AppStateFixture& f) : f_(f), processes_(emptyProc_.path()) {}

  Services services() {
    const Places& places = f_.places.places();
    LocalHostingData data(places, HostServicesReader::forPlaces(places), [this](const fs::path& path) {
      if (diskStuck && path.filename() == "docker-data.img") return std::make_error_code(std::errc::device_or_resource_busy);
      return LocalHostingData::removeEntry(path);
    });
    return {.authenticator = owner,
            .agentSocket = agentSocket(),
            .dockerSocket = dockerSocket(),
            .data = std::move(data),
            .processes = processTable != nullptr ? *processTable : processes_,
            .agentConfig = cleanPath(AgentManager::configPath(places).string()),
            .runnerSocket = "/nonexistent/docker.sock",
            .engineSocket = engineSocket};
  }

  std::string agentSocket() const { return (sockets_.path() / "agent.sock").string(); }
  std::string dockerSocket() const { return (sockets_.path() / "docker.sock").string(); }

  // A data disk of 8192 bytes written, beside the app's files.
  void writeDataDisk() {
    fs::create_directories(f_.places.places().appFolder());
    std::ofstream(f_.places.places().appFolder() / "docker-data.img") << std::string(8192, 'x');
  }

  // A stopped engine: its socket file left behind, no one listening on it.
  // False when the file could not be made.
  bool engineStopped() {
    engineSocket = (sockets_.path() / "engine.sock").string();
    UniqueFd leftover(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = helperkit::makeAddr(engineSocket);
    return addr && ::bind(leftover.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
  }

  bool markerThere() const { return fs::exists(RemovalMarker::path(f_.places.places())); }

  FakeOwner owner;
  bool diskStuck = false;
  // Where leftover agents and runners are looked for; none: an empty table.
  const ProcessTable* processTable = nullptr;
  // The host engine's socket; none: no engine objects to remove.
  std::string engineSocket;

 private:
  AppStateFixture& f_;
  testsupport::TempDir sockets_;
  testsupport::TempDir emptyProc_;
  ProcessTable processes_;
};

}  // namespace tessal::app::testing
