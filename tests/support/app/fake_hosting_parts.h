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
#include "hosting_parts.h"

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
  // As the runner does: a start takes the stored engine values, a stop
  // forgets them.
  void start() override {
    runningCPUsValue = cpus;
    runningMemoryMBValue = memoryMB;
    note("start");
  }
  void stop() override {
    runningCPUsValue.reset();
    runningMemoryMBValue.reset();
    note("stop");
  }
  Status requestDiskGiB(int n) override {
    requestedDiskGiB.push_back(n);
    return {};
  }
  void reapOrphansAndStart() override { note("reapOrphansAndStart"); }
  std::filesystem::path leaseFile = "/nonexistent/dhcpd_leases";
  std::vector<int> requestedDiskGiB;
  std::string dockerSocketPath() const override { return "/nonexistent/tessal-docker.sock"; }
  std::optional<std::string> hostGatewayIP() const override {
    if (gateway) return gateway;
    auto guest = guestIPAddress();
    return guest ? gatewayOf(*guest) : std::nullopt;
  }
  std::optional<int64_t> dataDiskCapacityBytes() const override { return diskCapacity; }
  std::optional<int64_t> dataDiskAllocatedBytes() const override { return diskAllocated; }
  int configuredDiskGiB() const override { return diskGiB; }
  int configuredCPUs() const override { return cpus; }
  int configuredMemoryMB() const override { return memoryMB; }
  std::vector<int> cpuOptions() const override { return cpuChoices; }
  std::vector<int> memoryOptionsMB() const override { return memoryChoicesMB; }
  Status setCPUs(int n) override {
    cpus = n;
    return {};
  }
  Status setMemoryMB(int n) override {
    memoryMB = n;
    return {};
  }
  std::optional<int> runningCPUs() const override { return runningCPUsValue; }
  std::optional<int> runningMemoryMB() const override { return runningMemoryMBValue; }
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
  std::optional<int64_t> diskCapacity;
  std::optional<int64_t> diskAllocated;
  int diskGiB = 32;
  int cpus = 2;
  int memoryMB = 4096;
  std::vector<int> cpuChoices{2, 4, 6};
  std::vector<int> memoryChoicesMB{2048, 4096, 6144, 8192};
  std::optional<int> runningCPUsValue;
  std::optional<int> runningMemoryMBValue;

 private:
  std::function<void(const VMManager::State&)> report_;
  std::function<void()> orphan_;
};

}  // namespace tessal::app::testing
