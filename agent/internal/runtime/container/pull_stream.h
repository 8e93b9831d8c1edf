#pragma once
// Reads the answer stream of an image pull (a sequence of JSON objects with
// "status", "id" and "progressDetail") and turns it into "pulling" progress
// reports for one instance: the downloaded share of all layers seen so far,
// never decreasing, or -1 while no layer size is known.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/internal/logging/logger.h"
#include "agent/internal/progress/progress.h"

namespace tessal::container {

class PullProgress {
 public:
  // With an empty instance id the stream is read and discarded, no reports.
  PullProgress(std::string instanceId, std::string image, progress::Reporter& reporter, logging::Logger log);

  // The next piece of the stream; objects may be split anywhere.
  void feed(std::string_view piece);
  // The end of the stream: a half object left over is a decoding failure.
  void finish();

 private:
  struct LayerState {
    int64_t current = 0;
    int64_t total = 0;
  };

  void scan();
  void handleObject(std::string_view text);
  void decodeFailed(const std::string& err);

  std::string instanceId_;
  std::string image_;
  progress::Reporter& reporter_;
  logging::Logger log_;

  std::map<std::string, LayerState> layers_;
  int highWater_ = -1;

  // Undecoded text, and the scanner's place inside its first value.
  std::string pending_;
  size_t scanned_ = 0;
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool failed_ = false;
};

}  // namespace tessal::container
