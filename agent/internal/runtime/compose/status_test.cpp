/*
 * Checks parseStatus on sample `docker ps` output: the health words, the blank and short lines
 * that are skipped, and the sort by service.
 */
#include "agent/internal/runtime/compose/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessal::compose {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ComposeStatusTest, ParsesHealthAndSkipsShortLines) {
  // The leading and trailing blank lines and "broken|line", which has a single bar, must yield no
  // entry.
  const std::string out =
      "\n"
      "tessal-a-web-1|web|running|Up 2 minutes (healthy)|nginx:1\n"
      "tessal-a-db-1|db|running|Up 2 minutes (unhealthy)|postgres|16\n"
      "broken|line\n"
      "tessal-a-cache-1|cache|running|Up 3 seconds (health: starting)|redis\n"
      "tessal-a-job-1|job|exited|Exited (0) 1 hour ago|busybox\n\n";
  // The expected order is cache, db, job, web, sorted by service and not in input order.
  EXPECT_THAT(parseStatus(out),
              ElementsAre(ServiceStatus{"cache", "tessal-a-cache-1", "running", "starting", "redis"},
                          // Only four bars split; the rest is the image.
                          ServiceStatus{"db", "tessal-a-db-1", "running", "unhealthy", "postgres|16"},
                          ServiceStatus{"job", "tessal-a-job-1", "exited", "", "busybox"},
                          ServiceStatus{"web", "tessal-a-web-1", "running", "healthy", "nginx:1"}));
  // Output that is only white space yields no entries.
  EXPECT_THAT(parseStatus("  \n"), IsEmpty());
}

}  // namespace
}  // namespace tessal::compose
