#pragma once
// The agent's logger: one JSON object per line, keys in the order
// time, level, msg, the logger's own attributes ("component"), then the
// call's attributes. Each component gets a child logger:
//
//   logging::Logger log = logging::New(levelText);
//   logging::Logger rec = log.component("reconciler");
//   rec.warn("reconcile failed", {{"instance", id}, {"err", err}});
//
// Loggers are cheap to copy and safe to use from any thread; children share
// their parent's sink, level and lock, and one lock around each write keeps
// every line whole.

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/logging/level.h"
#include "common/clock.h"
#include "common/error.h"

namespace tessal::logging {

// Where whole lines go (each ends with "\n"). Called under the logger's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// An attribute value, already encoded as JSON: texts as strings, whole
// numbers as numbers, booleans, errors as their message, times in RFC 3339,
// durations as whole nanoseconds.
class Value {
 public:
  Value(const char* text);              // NOLINT(implicit)
  Value(std::string_view text);         // NOLINT(implicit)
  Value(const std::string& text);       // NOLINT(implicit)
  Value(bool b);                        // NOLINT(implicit)
  Value(const Error& err);              // NOLINT(implicit)
  Value(Clock::WallTime t);             // NOLINT(implicit)
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : json_(std::to_string(n)) {}  // NOLINT(implicit)
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT(implicit)
      : json_(std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}

  const std::string& json() const { return json_; }

 private:
  std::string json_;
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

class Logger {
 public:
  void debug(std::string_view msg, Attrs attrs = {}) const { log(LevelDebug, msg, attrs); }
  void info(std::string_view msg, Attrs attrs = {}) const { log(LevelInfo, msg, attrs); }
  void warn(std::string_view msg, Attrs attrs = {}) const { log(LevelWarn, msg, attrs); }
  void error(std::string_view msg, Attrs attrs = {}) const { log(LevelError, msg, attrs); }
  // Written when level is at least the logger's level.
  void log(int level, std::string_view msg, Attrs attrs = {}) const;
  bool enabled(int level) const;

  // A child that adds these attributes to every line, after its parent's.
  Logger with(Attrs attrs) const;
  Logger component(std::string_view name) const { return with({{"component", name}}); }

 private:
  struct Core;
  explicit Logger(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  friend Logger New(std::string_view, std::shared_ptr<Sink>, const Clock&);

  std::shared_ptr<Core> core_;
  std::string attrs_;  // pre-encoded ,"key":value pairs
};

// A logger writing to standard error at the level the text names (see
// parseLevel; anything unrecognised is info).
Logger New(std::string_view levelText);
// Same, with another sink and clock (tests). The clock must outlive every
// logger derived from the result.
Logger New(std::string_view levelText, std::shared_ptr<Sink> sink, const Clock& clock);

// RFC 3339 in local time with up to nine fractional digits, trailing zeros
// dropped, and the zone offset or "Z": 2024-05-01T12:00:00.5+02:00.
std::string formatTime(Clock::WallTime t);

}  // namespace tessal::logging
