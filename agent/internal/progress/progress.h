#pragma once
// Install progress of an instance, reported by the reconciler and the
// runtime drivers and turned into cloud events by the syncer.
//
// Phases: "queued", "pulling", "creating", "starting". A percent of -1 means
// no share can be given (e.g. a pull whose sizes are not known yet).

#include <string_view>

namespace tessal::progress {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // May be called from several threads at once.
  virtual void Report(std::string_view instanceId, std::string_view phase, int percent) = 0;
};

// The reporter that does nothing; one shared instance that lives for the
// whole program.
Reporter& Nop();

// `reporter` itself, or Nop() when it is null, so holders always have one.
Reporter& OrNop(Reporter* reporter);

}  // namespace tessal::progress
