/*
 * Builds each log line as a JSON string by hand and hands it whole to a shared Sink under one
 * mutex. Core holds the sink, minimum level, clock and mutex behind a shared_ptr, so every Logger
 * copied or made by with writes through the same lock. Only attrs_, the pre-encoded attributes,
 * differs per logger. Value turns each supported type into JSON text at construction, and
 * formatTime gives the local-zone timestamp used both for the time key and for time values.
 */
#include "agent/internal/logging/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "common/json.h"

namespace tessal::logging {

namespace {

class StderrSink final : public Sink {
 public:
  void write(std::string_view line) override {
    while (!line.empty()) {
      // write may take only part of the line, so the loop resends the rest; EINTR retries without
      // advancing.
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere left to report a failing stderr
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

void appendAttrs(std::string& out, Attrs attrs) {
  for (const Attr& a : attrs) {
    out += ',';
    json::appendString(out, a.key);
    out += ':';
    out += a.value.json();
  }
}

}  // namespace

struct Logger::Core {
  // clock is held by reference, so it must outlive every logger sharing this Core.
  Core(std::shared_ptr<Sink> s, int l, const Clock& c) : sink(std::move(s)), level(l), clock(c) {}
  std::mutex mu;
  std::shared_ptr<Sink> sink;
  int level;
  const Clock& clock;
};

Value::Value(const char* text) : Value(std::string_view(text)) {}
Value::Value(std::string_view text) { json::appendString(json_, text); }
Value::Value(const std::string& text) : Value(std::string_view(text)) {}
Value::Value(bool b) : json_(b ? "true" : "false") {}
Value::Value(const Error& err) : Value(std::string_view(err.message())) {}
Value::Value(Clock::WallTime t) { json::appendString(json_, formatTime(t)); }

// The comparison is inclusive: at level warn+1 (5), warn (4) is dropped and 5 is kept.
bool Logger::enabled(int level) const { return level >= core_->level; }

void Logger::log(int level, std::string_view msg, Attrs attrs) const {
  // The check comes before any formatting, so a dropped message costs no string work.
  if (!enabled(level)) return;
  std::string line = "{\"time\":";
  json::appendString(line, formatTime(core_->clock.now()));
  line += ",\"level\":";
  json::appendString(line, levelName(level));
  line += ",\"msg\":";
  json::appendString(line, msg);
  // The logger's attributes go before the call's, keeping the key order the header promises.
  line += attrs_;
  appendAttrs(line, attrs);
  line += "}\n";
  // The lock covers only the sink write; building the line touches no shared state beyond the
  // clock read.
  std::lock_guard lock(core_->mu);
  core_->sink->write(line);
}

Logger Logger::with(Attrs attrs) const {
  Logger child = *this;
  // attrs_ is a copy, so the child's additions never reach the parent while core_ stays shared.
  appendAttrs(child.attrs_, attrs);
  return child;
}

Logger New(std::string_view levelText, std::shared_ptr<Sink> sink, const Clock& clock) {
  return Logger(std::make_shared<Logger::Core>(std::move(sink), parseLevel(levelText), clock));
}

Logger New(std::string_view levelText) {
  // One static SystemClock serves every stderr logger, so the reference Core keeps stays valid for
  // the program's life.
  static const SystemClock clock;
  return New(levelText, std::make_shared<StderrSink>(), clock);
}

std::string formatTime(Clock::WallTime t) {
  using namespace std::chrono;
  auto sinceEpoch = duration_cast<nanoseconds>(t.time_since_epoch());
  // Flooring keeps nanos non-negative before the epoch: -0.75 s gives secs -1 and nanos 250000000.
  auto secs = floor<seconds>(sinceEpoch);
  int64_t nanos = (sinceEpoch - secs).count();
  time_t whole = static_cast<time_t>(secs.count());
  std::tm local{};
  localtime_r(&whole, &local);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    // E.g. 500000000 is padded to nine digits and trimmed to "5"; the non-zero check above
    // guarantees a digit survives.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  // tm_gmtoff is seconds east of UTC; e.g. 19800 gives 330 minutes, written +05:30.
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    long minutes = (offset < 0 ? -offset : offset) / 60;
    out += fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace tessal::logging
