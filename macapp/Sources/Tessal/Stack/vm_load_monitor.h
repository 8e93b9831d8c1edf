#pragma once
// How busy the VM is, sampled through its Docker API every 3 s while the VM
// runs: CPU use in percent of all its CPUs, memory of the running
// containers against the VM's, and Docker's disk use against the data
// disk. Each figure is published on every assignment, also when it did not
// change; all start absent. Main thread only; the requests run off it, one
// at a time.
//
// stop ends the loop but keeps the figures and the CPU counters, so the
// first pass after a new start measures CPU use over the pause. A pass that
// has begun when stop is called runs to its end; passes never overlap.

#include <QObject>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Core/cancel.h"
#include "Stack/docker_api_client.h"
#include "Core/scheduler.h"

namespace tessal::app {

class VMLoadMonitor : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant cpuPercent READ cpuPercentValue NOTIFY cpuPercentChanged)
  Q_PROPERTY(QVariant memUsed READ memUsedValue NOTIFY memUsedChanged)
  Q_PROPERTY(QVariant memTotal READ memTotalValue NOTIFY memTotalChanged)
  Q_PROPERTY(QVariant diskUsed READ diskUsedValue NOTIFY diskUsedChanged)
  Q_PROPERTY(QVariant diskTotal READ diskTotalValue NOTIFY diskTotalChanged)

 public:
  // diskCapacity: the data disk's size in bytes, absent when unknown
  // (VMManager::dataDiskCapacityBytes). engineSocket: the VM runner's relay
  // (VMManager::dockerSocketPath).
  VMLoadMonitor(Scheduler& scheduler, std::function<std::optional<int64_t>()> diskCapacity, std::string engineSocket);

  // Nothing when the loop runs already.
  void start();
  void stop();
  bool isRunning() const { return loop_.has_value(); }
  // One pass now, as the loop makes them; outside the loop (a benchmark)
  // only while it is stopped, so passes do not overlap.
  Task<void> refresh() { return refresh(scope_.token()); }

  // Percent of all the VM's CPUs, 0 to 100; absent until a complete pass
  // follows another complete pass.
  std::optional<double> cpuPercent() const { return cpuPercent_; }
  // Bytes used by the running containers, without their inactive file cache.
  std::optional<int64_t> memUsed() const { return memUsed_; }
  std::optional<int64_t> memTotal() const { return memTotal_; }
  // Images, volumes and build cache.
  std::optional<int64_t> diskUsed() const { return diskUsed_; }
  std::optional<int64_t> diskTotal() const { return diskTotal_; }

  // For QML: the figure, or null when absent.
  QVariant cpuPercentValue() const;
  QVariant memUsedValue() const;
  QVariant memTotalValue() const;
  QVariant diskUsedValue() const;
  QVariant diskTotalValue() const;

 signals:
  void cpuPercentChanged();
  void memUsedChanged();
  void memTotalChanged();
  void diskUsedChanged();
  void diskTotalChanged();

 private:
  struct CPUCounters {
    uint64_t total = 0;
    uint64_t system = 0;
  };

  Task<void> sampleLoop(Cancel cancel);
  // One pass; `alive` is set when the monitor goes, and the pass then ends
  // at its next wait without touching it.
  Task<void> refresh(Cancel alive);
  void forgetCounters();

  Scheduler& scheduler_;
  std::function<std::optional<int64_t>()> diskCapacity_;
  DockerAPIClient client_;

  std::optional<double> cpuPercent_;
  std::optional<int64_t> memUsed_;
  std::optional<int64_t> memTotal_;
  std::optional<int64_t> diskUsed_;
  std::optional<int64_t> diskTotal_;

  std::map<std::string, CPUCounters> prev_;  // by container id, at the last complete pass
  bool sampled_ = false;                     // the last pass was complete
  uint64_t tick_ = 0;                        // complete passes; the disk figure on multiples of 5

  std::optional<Cancel> loop_;
  std::optional<Task<void>> pass_;  // the latest pass, running or done
  CancelScope scope_;               // declared last: its end stops the loop and the pass first
};

}  // namespace tessal::app
