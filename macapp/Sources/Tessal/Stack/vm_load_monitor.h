#pragma once
// How busy the engine is, sampled through its Docker API every 3 s while the
// VM runner relays it: CPU use in percent of all its CPUs, memory of the
// running containers against the engine's, the engine's own disk use, and
// the size, free space and space in use of the filesystem that holds the
// engine's data root (its /info names the folder; there is no data disk
// here). Each figure is published on every assignment, also when it did
// not change; all start absent. Main thread only; the requests and the
// filesystem query run off it, one at a time.
//
// The filesystem figures are known only while the engine answers: a pass
// whose /info fails makes them absent, never an old or assumed size.
//
// stop ends the loop but keeps the figures and the CPU counters, so the
// first pass after a new start measures CPU use over the pause. A pass that
// has begun when stop is called runs to its end; passes never overlap.

#include <QObject>
#include <QVariant>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Core/cancel.h"
#include "Stack/docker_api_client.h"
#include "Core/scheduler.h"
#include "Platform/volume_space.h"

namespace tessal::app {

class VMLoadMonitor : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant cpuPercent READ cpuPercentValue NOTIFY cpuPercentChanged)
  Q_PROPERTY(QVariant memUsed READ memUsedValue NOTIFY memUsedChanged)
  Q_PROPERTY(QVariant memTotal READ memTotalValue NOTIFY memTotalChanged)
  Q_PROPERTY(QVariant diskUsed READ diskUsedValue NOTIFY diskUsedChanged)
  Q_PROPERTY(QVariant diskTotal READ diskTotalValue NOTIFY diskTotalChanged)
  Q_PROPERTY(QVariant diskFree READ diskFreeValue NOTIFY diskFreeChanged)

 public:
  // The filesystem holding a folder (volumeSpace, or a test's own).
  using VolumeReader = std::function<std::optional<VolumeSpace>(const std::filesystem::path&)>;

  // volume: reads the data root's filesystem. engineSocket: the VM
  // runner's relay (VMManager::dockerSocketPath).
  VMLoadMonitor(Scheduler& scheduler, VolumeReader volume, std::string engineSocket);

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
  // The engine's own use: images, volumes and build cache.
  std::optional<int64_t> diskUsed() const { return diskUsed_; }
  // Size, free bytes and bytes in use (by anything) of the filesystem that
  // holds the data root; the last two change with diskFreeChanged.
  std::optional<int64_t> diskTotal() const { return diskTotal_; }
  std::optional<int64_t> diskFree() const { return diskFree_; }
  std::optional<int64_t> diskInUse() const { return diskInUse_; }
  // The data root the engine named at the last pass.
  const std::optional<std::string>& dataRoot() const { return dataRoot_; }

  // For QML: the figure, or null when absent.
  QVariant cpuPercentValue() const;
  QVariant memUsedValue() const;
  QVariant memTotalValue() const;
  QVariant diskUsedValue() const;
  QVariant diskTotalValue() const;
  QVariant diskFreeValue() const;

 signals:
  void cpuPercentChanged();
  void memUsedChanged();
  void memTotalChanged();
  void diskUsedChanged();
  void diskTotalChanged();
  void diskFreeChanged();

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
  // Publishes the data root's filesystem, absent figures for none.
  void publishVolume(std::optional<std::string> root, std::optional<VolumeSpace> space);

  Scheduler& scheduler_;
  VolumeReader volume_;
  DockerAPIClient client_;

  std::optional<double> cpuPercent_;
  std::optional<int64_t> memUsed_;
  std::optional<int64_t> memTotal_;
  std::optional<int64_t> diskUsed_;
  std::optional<int64_t> diskTotal_;
  std::optional<int64_t> diskFree_;
  std::optional<int64_t> diskInUse_;
  std::optional<std::string> dataRoot_;

  std::map<std::string, CPUCounters> prev_;  // by container id, at the last complete pass
  bool sampled_ = false;                     // the last pass was complete
  uint64_t tick_ = 0;                        // complete passes; the disk figure on multiples of 5

  std::optional<Cancel> loop_;
  std::optional<Task<void>> pass_;  // the latest pass, running or done
  CancelScope scope_;               // declared last: its end stops the loop and the pass first
};

}  // namespace tessal::app
