/*
 * Drives PullProgress with synthetic pull streams and checks the sequence of reported percents,
 * the debug log on decoding failures and the silent mode without an instance id. Each table row is
 * fed whole and then one byte at a time, and both ways must give the same reports.
 */
#include "agent/internal/runtime/container/pull_stream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent/internal/runtime/container/test_support.h"

namespace tessal::container {
namespace {

using testing::RecordingReporter;
using testing::Report;

// Also checks that every report names instance i1 and the pulling phase.
std::vector<int> percents(const std::vector<Report>& reports) {
  std::vector<int> out;
  for (const Report& r : reports) {
    EXPECT_EQ(r.instance, "i1");
    EXPECT_EQ(r.phase, "pulling");
    out.push_back(r.percent);
  }
  return out;
}

// One Downloading line in the engine's shape, ended by CRLF.
std::string downloading(const char* id, int64_t current, int64_t total) {
  return fmt::format(R"({{"status":"Downloading","progressDetail":{{"current":{},"total":{}}},"id":"{}"}})", current,
                     total, id) +
         "\r\n";
}

// A status line whose progressDetail is an empty object, so its counters read as 0.
std::string message(const char* status, const char* id) {
  return fmt::format(R"({{"status":"{}","progressDetail":{{}},"id":"{}"}})", status, id) + "\r\n";
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(PullProgress, Reports) {
  struct Row {
    const char* name;
    std::string stream;
    std::vector<int> want;
  };
  // Worked cases: 1 of 3 gives 100/3 = 33. With two layers at the int64 maximum, the sums saturate
  // to kMax of kMax, so the share is 100. A new layer b of 300 after a at 100 of 100 drops the
  // share to 25, yet 100 is repeated. "garbage" fails at its first letter, so the later object
  // never reports.
  const Row rows[] = {
      {"one layer downloads to completion",
       downloading("a", 0, 200) + downloading("a", 50, 200) + downloading("a", 200, 200) +
           message("Download complete", "a"),
       {0, 25, 100, 100}},
      {"already existing layers never seen downloading give -1",
       message("Already exists", "a") + message("Already exists", "b"), {-1, -1}},
      {"download complete fills a layer's share", downloading("a", 10, 100) + message("Download complete", "a"),
       {10, 100}},
      {"a new layer's size lowering the share repeats the high-water mark",
       downloading("a", 100, 100) + downloading("b", 0, 300) + downloading("b", 300, 300), {100, 100, 100}},
      {"share is the integer part", downloading("a", 1, 3), {33}},
      {"sums of layers at the int64 maximum saturate", downloading("a", kMax, kMax) + downloading("b", 0, kMax),
       {100, 100}},
      {"a current beyond its total stays at 100", downloading("a", 500, 100), {100}},
      {"a negative current stays at 0", downloading("a", -50, 100), {0}},
      {"other statuses and objects without an id give no report",
       message("Pulling fs layer", "a") + R"({"status":"Pulling from library/app","id":""})" +
           R"({"status":"Digest: sha256:ab"})" + message("Extracting", "a") + message("Pull complete", "a"),
       {}},
      {"downloading without a total keeps the layer unknown", downloading("a", 5, 0), {-1}},
      {"null values between objects are skipped", "null\n" + downloading("a", 1, 2), {50}},
      {"a decoding failure ends the reports", downloading("a", 1, 4) + "garbage" + downloading("a", 4, 4), {25}},
      {"a wrongly typed member is a decoding failure",
       R"({"status":"Downloading","progressDetail":{"current":"x","total":4},"id":"a"})" + downloading("a", 4, 4),
       {}},
      {"braces inside strings do not end an object",
       R"({"status":"Downloading","progress":"[=>  }{ ]","progressDetail":{"current":3,"total":4},"id":"a"})",
       {75}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Whole, and split at every byte: the reports must not depend on how
    // the stream arrives.
    for (bool bytewise : {false, true}) {
      RecordingReporter reporter;
      testing::MemoryLog log;
      PullProgress reader("i1", "app:1", reporter, log.logger());
      if (bytewise) {
        // Each byte is its own piece, which exercises every split point, including inside "null"
        // and inside strings.
        for (char c : row.stream) reader.feed(std::string_view(&c, 1));
      } else {
        reader.feed(row.stream);
      }
      reader.finish();
      EXPECT_EQ(percents(reporter.reports()), row.want) << (bytewise ? "bytewise" : "whole");
    }
  }
}

TEST(PullProgress, DecodeFailureLogsAtDebug) {
  RecordingReporter reporter;
  testing::MemoryLog log;
  PullProgress reader("i1", "app:1", reporter, log.logger());
  // The array is refused at its first byte, and the valid object after it is ignored because the
  // failure latches.
  reader.feed("[1,2]");
  reader.feed(downloading("a", 1, 2));
  reader.finish();
  EXPECT_TRUE(reporter.reports().empty());
  EXPECT_TRUE(log.has({R"("level":"DEBUG")", R"("msg":"pull stream decode")", R"("image":"app:1")", R"("err":")"}))
      << log.text();
}

TEST(PullProgress, TruncatedStreamIsADecodingFailure) {
  RecordingReporter reporter;
  testing::MemoryLog log;
  PullProgress reader("i1", "app:1", reporter, log.logger());
  // A complete object is followed by a cut-off one: the first reports 50, and finish logs the
  // leftover as an unexpected end.
  reader.feed(downloading("a", 1, 2) + R"({"status":"Downlo)");
  reader.finish();
  EXPECT_EQ(percents(reporter.reports()), std::vector<int>{50});
  EXPECT_TRUE(log.has({"pull stream decode", "unexpected EOF"})) << log.text();
}

TEST(PullProgress, WithoutInstanceNothingIsReported) {
  RecordingReporter reporter;
  testing::MemoryLog log;
  PullProgress reader("", "app:1", reporter, log.logger());
  // Without an instance id even garbage is discarded unread, so no decode failure is logged.
  reader.feed(downloading("a", 1, 2) + "garbage");
  reader.finish();
  EXPECT_TRUE(reporter.reports().empty());
  EXPECT_FALSE(log.has({"pull stream decode"}));
}

}  // namespace
}  // namespace tessal::container
