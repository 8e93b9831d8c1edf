#include "Stack/vm_load_monitor.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace tessal::app {

namespace {

using namespace std::chrono_literals;

template <class T>
QVariant orNull(const std::optional<T>& value) {
  return value ? QVariant::fromValue(*value) : QVariant();
}

// Byte counts past the signed 64-bit range stay at its top.
int64_t bytesOf(uint64_t bytes) {
  return static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max()));
}

// Memory sums past the signed 64-bit range stay at its top.
int64_t addBytes(int64_t sum, uint64_t bytes) {
  constexpr auto top = std::numeric_limits<int64_t>::max();
  if (bytes > static_cast<uint64_t>(top - sum)) return top;
  return sum + static_cast<int64_t>(bytes);
}

// What a container's memory use counts: its usage less the inactive file
// cache, which the kernel drops when memory runs short.
uint64_t memoryInUse(const ContainerStats& stats) {
  const auto& mem = stats.memoryStats;
  uint64_t usage = mem.usage.value_or(0);
  uint64_t inactive = 0;
  if (mem.stats) {
    auto found = mem.stats->find("inactive_file");
    if (found != mem.stats->end()) inactive = found->second;
  }
  return inactive < usage ? usage - inactive : usage;
}

}  // namespace

VMLoadMonitor::VMLoadMonitor(Scheduler& scheduler, VolumeReader volume, std::string engineSocket)
    : scheduler_(scheduler), volume_(std::move(volume)), client_(scheduler, std::move(engineSocket)) {}

QVariant VMLoadMonitor::cpuPercentValue() const { return orNull(cpuPercent_); }
QVariant VMLoadMonitor::memUsedValue() const { return orNull(memUsed_); }
QVariant VMLoadMonitor::memTotalValue() const { return orNull(memTotal_); }
QVariant VMLoadMonitor::diskUsedValue() const { return orNull(diskUsed_); }
QVariant VMLoadMonitor::diskTotalValue() const { return orNull(diskTotal_); }
QVariant VMLoadMonitor::diskFreeValue() const { return orNull(diskFree_); }

void VMLoadMonitor::start() {
  if (loop_) return;
  loop_ = scope_.token().child();
  sampleLoop(*loop_);
}

void VMLoadMonitor::stop() {
  if (!loop_) return;
  loop_->cancel();
  loop_.reset();
}

Task<void> VMLoadMonitor::sampleLoop(Cancel cancel) {
  for (;;) {
    if (cancel.cancelled()) co_return;
    // A pass of a loop stopped a moment ago may still run: this loop's
    // first pass waits for it.
    if (pass_ && !pass_->done()) {
      Task<void> earlier = *pass_;
      co_await earlier;
      if (cancel.cancelled()) co_return;
    }
    pass_ = refresh(scope_.token());
    Task<void> pass = *pass_;
    co_await pass;
    if (cancel.cancelled()) co_return;
    // Counted from the end of the pass; a cancelled sleep ends the loop above.
    co_await scheduler_.sleepFor(3s, cancel);
  }
}

void VMLoadMonitor::forgetCounters() {
  prev_.clear();
  sampled_ = false;
}

void VMLoadMonitor::publishVolume(std::optional<std::string> root, std::optional<VolumeSpace> space) {
  dataRoot_ = std::move(root);
  diskTotal_ = space ? std::optional(bytesOf(space->total)) : std::nullopt;
  diskFree_ = space ? std::optional(bytesOf(space->available)) : std::nullopt;
  diskInUse_ = space ? std::optional(bytesOf(space->used)) : std::nullopt;
  emit diskTotalChanged();
  emit diskFreeChanged();
}

Task<void> VMLoadMonitor::refresh(Cancel alive) {
  const DockerAPIClient client = client_;  // the pass's own copy

  auto info = co_await client.info();
  if (alive.cancelled()) co_return;
  if (!info) {
    forgetCounters();
    publishVolume(std::nullopt, std::nullopt);
    co_return;
  }
  memTotal_ = info->memTotal;
  emit memTotalChanged();

  // An engine that names no data root (or one this process cannot see)
  // leaves the storage unknown.
  std::optional<VolumeSpace> space;
  if (info->dockerRootDir && !info->dockerRootDir->empty() && volume_) {
    auto read = [volume = volume_, root = std::filesystem::path(*info->dockerRootDir)] { return volume(root); };
    space = co_await scheduler_.runOffThread(std::move(read));
    if (alive.cancelled()) co_return;
  }
  publishVolume(info->dockerRootDir, space);

  auto containers = co_await client.containers();
  if (alive.cancelled()) co_return;
  if (!containers) {
    forgetCounters();
    co_return;
  }

  std::map<std::string, CPUCounters> counters;
  double cpuSum = 0;
  int64_t memSum = 0;
  for (const DockerContainer& container : *containers) {
    if (container.state != "running") continue;
    auto stats = co_await client.stats(container.id);
    if (alive.cancelled()) co_return;
    if (!stats) continue;
    memSum = addBytes(memSum, memoryInUse(*stats));
    const CPUCounters now{stats->cpuStats.cpuUsage.totalUsage, stats->cpuStats.systemCpuUsage.value_or(0)};
    counters[container.id] = now;
    auto before = prev_.find(container.id);
    // A restarted container's counters start again from zero: no share.
    if (before != prev_.end() && now.system > before->second.system && now.total >= before->second.total) {
      double cpus = stats->cpuStats.onlineCpus ? static_cast<double>(*stats->cpuStats.onlineCpus)
                                               : static_cast<double>(info->ncpu);
      cpuSum += static_cast<double>(now.total - before->second.total) /
                static_cast<double>(now.system - before->second.system) * cpus * 100.0;
    }
  }

  prev_ = std::move(counters);
  memUsed_ = memSum;
  emit memUsedChanged();
  if (sampled_) {
    cpuPercent_ = std::min(cpuSum / static_cast<double>(std::max<int64_t>(info->ncpu, 1)), 100.0);
  } else {
    cpuPercent_.reset();
  }
  emit cpuPercentChanged();
  sampled_ = true;

  if (tick_ % 5 == 0) {
    auto usage = co_await client.diskUsage();
    if (alive.cancelled()) co_return;
    if (usage) {
      diskUsed_ = usage->totalUsedBytes();
      emit diskUsedChanged();
    }
  }
  ++tick_;
}

}  // namespace tessal::app
