#pragma once
// An agent and a VM runner that only record what AppState asks of them and
// report the states a test hands them. onCall, when set, hears each call
// as it happens ("start", "stop", "resetState").

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Stack/guest_lease.h"
#include "common/read_file.h"
#include "AppState/hosting_parts.h"

namespace tessal::app::testing {

// The calls a fake has heard, in order.
struct CallLog {
  std::vector<std::string> calls;
  std::function<void(const std::string&)> onCall;

  void note(const char* call) {
    if (onCall) onCall(call);
    calls.push_back(call);
  }
};

class FakeHostingAgent final : public HostingAgent, public CallLog {
 public:
  void start(const AgentManager::Config& config) override {
    starts.push_back(config);
    note("start");
  }
  void stop() override { note("stop"); }
  void resetState() override { note("resetState"); }
  void setOnStateChange(std::function<void(const AgentManager::State&)> fn) override { report_ = std::move(fn); }
  void report(AgentManager::State state) { report_(state); }

  std::vector<AgentManager::Config> starts;

 private:
  std::function<void(const AgentManager::State&)> report_;
};

class FakeHostingVM final : public HostingVM, public CallLog {
 public:
  void start() override { note("start"); }
  void stop() override { note("stop"); }
  void reapOrphansAndStart() override { note("reapOrphansAndStart"); }
  std::filesystem::path leaseFile = "/nonexistent/dhcpd_leases";
  // The relay the state's load sampler asks (AppStateFixture::engineSocket).
  std::string engineSocket = "/nonexistent/tessal-docker.sock";
  std::string dockerSocketPath() const override { return engineSocket; }
  std::optional<std::string> hostGatewayIP() const override {
    if (gateway) return gateway;
    auto guest = guestIPAddress();
    return guest ? gatewayOf(*guest) : std::nullopt;
  }
  // guestIP when set, else the address the real runner would read from leaseFile.
  std::optional<std::string> guestIPAddress() const override {
    if (guestIP) return guestIP;
    auto text = readFile(leaseFile);
    return text ? guestAddressInLeases(*text) : std::nullopt;
  }
  void setOnStateChange(std::function<void(const VMManager::State&)> fn) override { report_ = std::move(fn); }
  void setOnOrphanConflict(std::function<void()> fn) override { orphan_ = std::move(fn); }
  void report(VMManager::State state) { report_(state); }
  void reportOrphan() { orphan_(); }

  std::optional<std::string> gateway;  // none: the guest's
  std::optional<std::string> guestIP;

 private:
  std::function<void(const VMManager::State&)> report_;
  std::function<void()> orphan_;
};

}  // namespace tessal::app::testing
