/*
 * Tests level parsing and naming, timestamp formatting under set time zones, the JSON line layout,
 * level filtering, and whole lines under concurrent writers. Each logger is built with New over an
 * in-memory sink and a FakeClock, so output can be compared exactly. ScopedTZ sets TZ around the
 * time checks and restores it afterwards.
 */
#include "agent/internal/logging/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace tessal::logging {
namespace {

using namespace std::chrono_literals;

class MemorySink final : public Sink {
 public:
  // Each write becomes one entry, so lines[i] is exactly the i-th line logged, newline included.
  void write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// Pins the local zone for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // An unset TZ is remembered as empty, so the destructor unsets it again rather than leaving
    // the test zone behind.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes localtime_r in formatTime see the new zone.
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

Clock::WallTime at(int64_t unixSeconds, int64_t nanos) {
  // nanos is added after the seconds, so at(-1, 250000000) is 0.75 s before the epoch.
  return Clock::WallTime(std::chrono::seconds(unixSeconds)) + std::chrono::nanoseconds(nanos);
}

TEST(Level, ParsesNameAndOffset) {
  struct Row {
    const char* text;
    int want;
  };
  // Anything other than a known name with an all-digit signed offset falls back to info (0),
  // including leading spaces, a bare sign, hex and an offset past int range.
  const Row rows[] = {
      {"debug", -4},      {"info", 0},      {"warn", 4},         {"error", 8},     {"WARN", 4},
      {"Error", 8},       {"warn+1", 5},    {"debug-4", -8},     {"INFO+2", 2},    {"error-10", -2},
      {"", 0},            {"verbose", 0},   {"warn+", 0},        {"warn+x", 0},    {"warn+1+1", 0},
      {"warn+ 1", 0},     {"+1", 0},        {"warning", 0},      {" warn", 0},     {"debug+0x1", 0},
      {"warn+99999999999", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseLevel(row.text), row.want);
  }
}

TEST(Level, NamesBetweenLevels) {
  struct Row {
    int level;
    const char* want;
  };
  const Row rows[] = {{-4, "DEBUG"}, {-8, "DEBUG-4"}, {-1, "DEBUG+3"}, {0, "INFO"},  {2, "INFO+2"},
                      {4, "WARN"},   {7, "WARN+3"},   {8, "ERROR"},    {12, "ERROR+4"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(levelName(row.level), row.want);
  }
}

TEST(FormatTime, RFC3339WithTrimmedFraction) {
  struct Row {
    const char* name;
    const char* tz;
    Clock::WallTime t;
    const char* want;
  };
  // In POSIX TZ syntax, IST-5:30 is five and a half hours east, hence +05:30, and EST5 is five
  // hours west; 10000 nanos prints as .00001 once trimmed.
  const Row rows[] = {
      {"utc whole second", "UTC", at(1'700'000'000, 0), "2023-11-14T22:13:20Z"},
      {"utc nanos", "UTC", at(1'700'000'000, 123'456'789), "2023-11-14T22:13:20.123456789Z"},
      {"trailing zeros dropped", "UTC", at(1'700'000'000, 500'000'000), "2023-11-14T22:13:20.5Z"},
      {"positive offset", "IST-5:30", at(1'700'000'000, 10'000), "2023-11-15T03:43:20.00001+05:30"},
      {"negative offset", "EST5", at(1'700'000'000, 0), "2023-11-14T17:13:20-05:00"},
      {"before the epoch", "UTC", at(-1, 250'000'000), "1969-12-31T23:59:59.25Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedTZ tz(row.tz);
    EXPECT_EQ(formatTime(row.t), row.want);
  }
}

TEST(Logger, WritesOrderedJsonLines) {
  ScopedTZ tz("UTC");
  // The clock sits 120 ms past the second, which prints as .12 on every line.
  FakeClock clock(at(1'700'000'000, 120'000'000));
  auto sink = std::make_shared<MemorySink>();
  Logger root = New("info", sink, clock);
  Logger rec = root.component("reconciler");

  root.info("store ready", {{"schema_version", "3"}});
  rec.warn("reconcile failed", {{"instance", "i-1"},
                                {"err", wrap("open sqlite /x", Error("disk <full>"))},
                                {"attempt", 3},
                                {"retry", true},
                                {"took", 1500ms},
                                {"at", at(1'700'000'001, 0)}});
  // Level 2 is no named level, so it is written INFO+2 and passes the info threshold.
  rec.log(2, "between", {{"n", int64_t{-7}}});
  // The child keeps component and appends instance after it.
  rec.with({{"instance", std::string("i-2")}}).error("apply failed");

  ASSERT_EQ(sink->lines.size(), 4u);
  EXPECT_EQ(sink->lines[0],
            R"({"time":"2023-11-14T22:13:20.12Z","level":"INFO","msg":"store ready","schema_version":"3"})"
            "\n");
  EXPECT_EQ(sink->lines[1],
            R"({"time":"2023-11-14T22:13:20.12Z","level":"WARN","msg":"reconcile failed","component":"reconciler",)"
            R"("instance":"i-1","err":"open sqlite /x: disk \u003cfull\u003e","attempt":3,"retry":true,)"
            R"("took":1500000000,"at":"2023-11-14T22:13:21Z"})"
            "\n");
  EXPECT_EQ(sink->lines[2],
            R"({"time":"2023-11-14T22:13:20.12Z","level":"INFO+2","msg":"between","component":"reconciler","n":-7})"
            "\n");
  EXPECT_EQ(sink->lines[3],
            R"({"time":"2023-11-14T22:13:20.12Z","level":"ERROR","msg":"apply failed","component":"reconciler",)"
            R"("instance":"i-2"})"
            "\n");
}

TEST(Logger, DropsMessagesBelowItsLevel) {
  FakeClock clock;
  struct Row {
    const char* levelText;
    std::vector<std::string> want;
  };
  // verbose is no name, so it acts as info; warn+1 drops debug and info but keeps WARN+1.
  const Row rows[] = {
      {"debug", {"DEBUG", "INFO", "WARN+1", "ERROR"}},
      {"verbose", {"INFO", "WARN+1", "ERROR"}},
      {"warn+1", {"WARN+1", "ERROR"}},
      {"ERROR", {"ERROR"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.levelText);
    auto sink = std::make_shared<MemorySink>();
    Logger log = New(row.levelText, sink, clock).component("ws");
    log.debug("d");
    log.info("i");
    log.log(LevelWarn + 1, "w");
    log.error("e");
    std::vector<std::string> levels;
    for (const std::string& line : sink->lines) {
      // 9 is the length of "level":" including its quotes, so start points at the level text.
      auto start = line.find(R"("level":")") + 9;
      levels.push_back(line.substr(start, line.find('"', start) - start));
    }
    EXPECT_EQ(levels, row.want);
  }
}

TEST(Logger, ConcurrentWritersKeepLinesWhole) {
  // A sink that writes piecewise would interleave without the logger's lock.
  class SlowSink final : public Sink {
   public:
    void write(std::string_view line) override {
      for (char c : line) {
        out += c;
        // Yielding at each comma widens the window in which another writer could interleave.
        if (c == ',') std::this_thread::yield();
      }
    }
    std::string out;
  };
  FakeClock clock;
  auto sink = std::make_shared<SlowSink>();
  Logger log = New("info", sink, clock);
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      // log is captured by copy; every copy shares the one Core and so the one lock.
      writers.emplace_back([log, w] {
        Logger mine = log.component("w" + std::to_string(w));
        for (int i = 0; i < 200; ++i) mine.info("tick", {{"i", i}, {"w", w}});
      });
    }
  }
  std::istringstream lines(sink->out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("{\"time\":")) << line;
    ASSERT_TRUE(line.ends_with("}")) << line;
    // One '{' per line shows no two lines were spliced together; four writers of 200 lines each
    // give the 800 counted below.
    ASSERT_EQ(std::count(line.begin(), line.end(), '{'), 1) << line;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace tessal::logging
