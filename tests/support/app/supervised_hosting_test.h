#pragma once
// An enrolled, signed-in computer against the fake cloud, with both tunnel
// tools in its bundle, a scripted root helper, and a lease file the fake VM
// runner reads the guest's address from. Every address is on loopback: the
// WireGuard address the forwarders bind and the guest they point to.
// journal_ notes, in order, the agent's and the VM runner's calls and the
// helper's requests, each with the virtual second it happened at.

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "macapp/Sources/HelperKit/messages.h"
#include "tests/support/app/child_programs.h"
#include "tests/support/app/cloud_app_state_test.h"
#include "tests/support/app/scoped_env.h"
#include "tests/support/app/scripted_helper.h"
#include "tests/support/program_runner.h"

namespace tessal::app::testing {

inline constexpr const char* kTunnelDownReply = R"({"id":"x","ok":true,"tunnel":{"up":false,"interface":"tessal0"}})";

class SupervisedHostingTest : public CloudAppStateTest {
 protected:
  // A loopback address of this test's own, "127.<block>.<n>.7" with n the
  // test's place in its suite: CTest runs a suite's tests side by side, and
  // forwarders of two tests on one address would take each other's ports.
  static std::string ownLoopback(int block) {
    const auto* unit = ::testing::UnitTest::GetInstance();
    const auto* suite = unit->current_test_suite();
    int place = 0;
    for (int i = 0; suite && i < suite->total_test_count(); ++i) {
      if (suite->GetTestInfo(i) == unit->current_test_info()) place = i;
    }
    return "127." + std::to_string(block) + "." + std::to_string(10 + place) + ".7";
  }

  // wgAddress: where the forwarders listen (a loopback address of the test's).
  void SetUp() override { SetUp("127.0.0.1"); }
  void SetUp(const std::string& wgAddress) {
    CloudAppStateTest::SetUp();
    if (IsSkipped()) return;
    helper_.reply(kTunnelUpReply);
    for (const char* tool : {"wireguard-go", "tunseal"}) {
      writeExecutable(f_.places.places().bundleHelpers() / tool, "#!/bin/sh\nexit 0\n");
    }
    storeSession(std::chrono::hours(1));
    // "device-0" is the fake cloud's own device.
    EnrollmentStore(f_.places.places(), f_.secrets)
        .save({"device-0", "host", std::string(43, 'k') + "=", wgAddress, std::string(43, 's') + "=", "127.0.0.1",
               51820});
  }

  AppState& make() {
    auto& state = f_.make(config_);
    f_.vm->leaseFile = leaseFile_;
    f_.agent->onCall = [this](const std::string& call) { note("agent " + call); };
    f_.vm->onCall = [this](const std::string& call) { note("vm " + call); };
    return state;
  }

  // Signs in from the stored session, which brings hosting up (the VM
  // runner, the agent, the tunnel and the state "active"), and starts the
  // journal afresh.
  void bringUp(AppState& state) {
    state.restore();
    settle([&] { return activeReported(); });
    sync();
    journal_.clear();
  }
  bool activeReported() {
    for (const auto& r : recorded("PATCH /devices/device-0/state")) {
      if (r["body"].get<std::string>().find("active") != std::string::npos) return true;
    }
    return false;
  }

  void leaseGuest(const std::string& address) {
    std::ofstream(leaseFile_) << "{\n\tip_address=" << address << "\n\thw_address=1,e2:8b:37:71:13:43\n}\n";
  }

  std::string at() const {
    return "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(f_.scheduler.elapsed()).count());
  }
  void note(const std::string& event) {
    sync();
    journal_.push_back(event + at());
  }
  // The helper answers inline (the fake scheduler runs off-thread work on
  // the caller), so its requests are journalled before any later call.
  void sync() {
    auto requests = helper_.requests();
    for (size_t i = helperSeen_; i < requests.size(); ++i) {
      auto decoded = helperkit::decodeRequest(requests[i]);
      journal_.push_back("helper " + (decoded ? decoded->method : std::string("?")) + at());
    }
    helperSeen_ = requests.size();
  }
  // Moves virtual time one second at a time, running the cloud's answers
  // in between.
  void advanceBy(std::chrono::seconds total) {
    for (auto s = std::chrono::seconds(0); s < total; ++s) {
      f_.scheduler.advance(std::chrono::seconds(1));
      sync();
    }
  }

  testsupport::TempDir dir_;
  std::string leaseFile_ = (dir_.path() / "dhcpd_leases").string();
  std::string helperPath_ = (dir_.path() / "helper.sock").string();
  ScopedEnv helperSocket_{"TESSAL_HELPER_SOCKET", helperPath_.c_str()};
  ScriptedHelper helper_{helperPath_};
  std::vector<std::string> journal_;
  size_t helperSeen_ = 0;
};

}  // namespace tessal::app::testing
