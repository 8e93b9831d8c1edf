#pragma once
// An AppState on virtual time in a temporary home: real stores (settings
// writes recorded), a real cloud transport (pointed wherever the test's
// AppConfig says), a fake agent and VM runner, a recording inhibitor and
// URL opener, a path monitor and a helper registration the test drives.
// make() builds the state; a test may prepare files first and build a
// second state on the same home.

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Core/file_secret_store.h"
#include "Models/cloud_transport.h"
#include "Platform/KeepAwake/recording_inhibitor.h"
#include "AppState/app_state.h"
#include "tests/support/app/fake_helper_registration.h"
#include "tests/support/app/fake_hosting_parts.h"
#include "tests/support/app/fake_path_monitor.h"
#include "tests/support/app/fake_places.h"
#include "tests/support/app/fake_scheduler.h"
#include "tests/support/app/recording_defaults.h"
#include "tests/support/app/recording_url_opener.h"

namespace tessal::app::testing {

class AppStateFixture {
 public:
  AppStateFixture()
      : defaults(places.places().preferencesFile()), secrets(places.places().keychainsFolder()) {}

  AppState& make(AppConfig config = AppConfig::shared(),
                 std::function<std::optional<std::string>(const char*)> environment = noEnvironment) {
    state.reset();
    auto agentPart = std::make_unique<FakeHostingAgent>();
    auto vmPart = std::make_unique<FakeHostingVM>();
    vmPart->engineSocket = engineSocket;
    auto recordingPart = std::make_unique<RecordingInhibitor>(inhibitorKeepsAwake);
    inhibitor = makeInhibitor ? nullptr : recordingPart.get();
    std::unique_ptr<Inhibitor> inhibitorPart = makeInhibitor ? makeInhibitor() : std::move(recordingPart);
    auto pathPart = std::make_unique<FakePathMonitor>();
    agent = agentPart.get();
    vm = vmPart.get();
    path = pathPart.get();
    AppState::Environment env{.places = places.places(),
                              .defaults = defaults,
                              .secrets = secrets,
                              .scheduler = scheduler,
                              .transport = transport,
                              .urlOpener = opener,
                              .config = std::move(config),
                              .hosting = {std::move(agentPart), std::move(vmPart)},
                              .inhibitor = std::move(inhibitorPart),
                              .pathMonitor = std::move(pathPart),
                              .facts = facts,
                              .helperRegistration = helper};
    env.environment = std::move(environment);
    env.hostEngine = hostEngine;
    state = std::make_unique<AppState>(std::move(env));
    return *state;
  }

  static std::optional<std::string> noEnvironment(const char*) { return std::nullopt; }

  FakePlaces places;
  RecordingDefaults defaults;  // every write kept
  FileSecretStore secrets;
  FakeScheduler scheduler;
  CloudTransport transport;
  RecordingUrlOpener opener;
  MacFactSources facts = MacFactSources::system();  // what the state reads of this machine
  // The relay the load sampler asks (a ScriptedEngine's); set before make().
  std::string engineSocket = "/nonexistent/tessal-docker.sock";
  // The host's engine that Pause and Quit stop the store's containers in;
  // none there: nothing to stop. Set before make().
  std::string hostEngine = "/nonexistent/tessal-host-engine.sock";
  // Kept across states; the test sets its status and answers.
  std::shared_ptr<FakeHelperRegistration> helper = std::make_shared<FakeHelperRegistration>();
  FakeHostingAgent* agent = nullptr;
  FakeHostingVM* vm = nullptr;
  RecordingInhibitor* inhibitor = nullptr;
  // False: the machine's fallback where no sleep manager answers; set before make().
  bool inhibitorKeepsAwake = true;
  // Set before make(): the state's inhibitor instead of the recording one
  // (`inhibitor` then stays null).
  std::function<std::unique_ptr<Inhibitor>()> makeInhibitor;
  FakePathMonitor* path = nullptr;
  std::unique_ptr<AppState> state;  // last: goes first
};

}  // namespace tessal::app::testing
