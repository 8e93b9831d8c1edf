/*
 * MemoryLog hands out a logger whose sink appends each written line to a vector behind a mutex.
 * has() and text() read that vector under the same lock, so tests may check logs while other
 * threads are still writing. RecordingReporter likewise appends every Report call to a locked
 * vector and hands back copies.
 */
#pragma once
// Test helpers: a debug-level logger whose lines are kept in memory, and a
// progress reporter that records every report.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/logging/logger.h"
#include "agent/internal/progress/progress.h"
#include "common/clock.h"

namespace tessal::container::testing {

class MemoryLog {
 public:
  // clock_ and sink_ are declared before logger_, so both are built when logging::New runs here;
  // declaring logger_ above them would pass it members that are not yet constructed.
  MemoryLog() : sink_(std::make_shared<Sink>()), logger_(logging::New("debug", sink_, clock_)) {}

  logging::Logger logger() const { return logger_; }

  // Whether some line holds every fragment.
  bool has(std::initializer_list<std::string_view> fragments) const {
    // With an empty fragment list the first line matches, so has({}) is true as soon as any line
    // was logged.
    std::lock_guard lock(sink_->mu);
    for (const std::string& line : sink_->lines) {
      bool all = true;
      for (std::string_view f : fragments) all = all && line.find(f) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  std::string text() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    // Lines are joined with nothing added between them.
    for (const std::string& line : sink_->lines) out += line;
    return out;
  }

 private:
  struct Sink final : logging::Sink {
    void write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };

  SystemClock clock_;
  std::shared_ptr<Sink> sink_;
  logging::Logger logger_;
};

struct Report {
  std::string instance;
  std::string phase;
  int percent;
  bool operator==(const Report&) const = default;
};

class RecordingReporter final : public progress::Reporter {
 public:
  // Inside this class the name Report refers to this method, which is why the struct is written
  // testing::Report.
  void Report(std::string_view instanceId, std::string_view phase, int percent) override {
    std::lock_guard lock(mu_);
    reports_.push_back({std::string(instanceId), std::string(phase), percent});
  }
  std::vector<testing::Report> reports() const {
    std::lock_guard lock(mu_);
    // Returns a copy taken under the lock, so the caller can read it while reports keep arriving.
    return reports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<testing::Report> reports_;
};

}  // namespace tessal::container::testing
