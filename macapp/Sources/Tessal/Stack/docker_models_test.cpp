/*
 * Tests the strict decoders on literal bodies without a socket: required and exactly cased keys,
 * element and integer types, optional parts and the totalUsedBytes sum. Failures are checked by a
 * fragment of the message, since inner errors carry the prefixes of the keys around them.
 */
#include "Stack/docker_models.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tessal::app {
namespace {

// The extra "Ports" key shows that keys outside the model are ignored.
const char* kContainerEntry =
    R"({"Id":"abc","Names":["/web"],"Image":"caddy","State":"running","Status":"Up 2 minutes","Ports":[]})";

TEST(DockerModelsTest, ContainerListDecodesStrictly) {
  auto list = decodeDocker<std::vector<DockerContainer>>(std::string("[") + kContainerEntry + "]");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (std::vector<DockerContainer>{{"abc", {"/web"}, "caddy", "running", "Up 2 minutes"}}));

  // The first row fails although its second entry is complete, so one bad entry fails the list; a
  // lowercase "id" is not "Id".
  struct Row {
    const char* name;
    const char* body;
    const char* error;
  } rows[] = {
      {"an entry lacking Image", R"([{"Id":"a","Names":[],"State":"s","Status":"t"},)"
                                 R"({"Id":"b","Names":[],"Image":"i","State":"s","Status":"t"}])",
       "missing key \"Image\""},
      {"a name that is not text", R"([{"Id":"a","Names":[null],"Image":"i","State":"s","Status":"t"}])",
       "expected string"},
      {"keys match exactly", R"([{"id":"a","Names":[],"Image":"i","State":"s","Status":"t"}])", "missing key \"Id\""},
      {"an object instead of a list", R"({"Id":"a"})", "expected array"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = decodeDocker<std::vector<DockerContainer>>(row.body);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(row.error), std::string::npos) << got.error().message();
  }
}

TEST(DockerModelsTest, IntegerKindsAreExact) {
  struct Row {
    const char* name;
    bool ok;
    // Each row decodes a different model, so it holds its check as a function and ok is whether
    // that check should pass.
    std::function<bool()> decodes;
  } rows[] = {
      {"info", true,
       [] {
         // Both required integers as given, and no data root when the key is absent.
         return decodeDocker<DockerInfo>(R"({"MemTotal":2084765696,"NCPU":2})") ==
                DockerInfo{2084765696, 2, std::nullopt};
       }},
      {"info with a fractional NCPU", false, [] { return bool(decodeDocker<DockerInfo>(R"({"MemTotal":1,"NCPU":2.5})")); }},
      {"info with MemTotal as text", false, [] { return bool(decodeDocker<DockerInfo>(R"({"MemTotal":"1","NCPU":2})")); }},
      {"info naming its data root", true,
       [] {
         auto info = decodeDocker<DockerInfo>(R"({"MemTotal":1,"NCPU":2,"DockerRootDir":"/var/lib/docker"})");
         return info && info->dockerRootDir == "/var/lib/docker";
       }},
      {"info with a data root that is no text", false,
       [] { return bool(decodeDocker<DockerInfo>(R"({"MemTotal":1,"NCPU":2,"DockerRootDir":7})")); }},
      {"stats counter beyond int64", true,
       [] {
         // 18446744073709551615 is the largest uint64_t, beyond int64_t but accepted for an
         // unsigned counter.
         auto s = decodeDocker<ContainerStats>(
             R"({"cpu_stats":{"cpu_usage":{"total_usage":18446744073709551615}},"memory_stats":{}})");
         return s && s->cpuStats.cpuUsage.totalUsage == std::numeric_limits<uint64_t>::max();
       }},
      {"negative stats counter", false,
       [] {
         // Negative values fail for unsigned counters, including one inside memory stats; only the
         // signed volume size below accepts -1.
         return bool(decodeDocker<ContainerStats>(R"({"cpu_stats":{"cpu_usage":{"total_usage":-1}},"memory_stats":{}})"));
       }},
      {"negative memory stat", false,
       [] {
         return bool(decodeDocker<ContainerStats>(
             R"({"cpu_stats":{"cpu_usage":{"total_usage":1}},"memory_stats":{"stats":{"inactive_file":-4}}})"));
       }},
      {"negative volume size", true,
       [] { return bool(decodeDocker<DockerDiskUsage>(R"({"LayersSize":5,"Volumes":[{"UsageData":{"Size":-1}}]})")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.decodes(), row.ok);
  }
}

TEST(DockerModelsTest, StatsWithAndWithoutOptionalParts) {
  auto full = decodeDocker<ContainerStats>(R"({"read":"x","cpu_stats":{"cpu_usage":{"total_usage":900},
      "system_cpu_usage":10000,"online_cpus":4},
      "memory_stats":{"usage":300,"limit":1000,"stats":{"inactive_file":100,"cache":120}}})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->cpuStats.cpuUsage.totalUsage, 900u);
  EXPECT_EQ(full->cpuStats.systemCpuUsage, 10000u);
  EXPECT_EQ(full->cpuStats.onlineCpus, 4u);
  EXPECT_EQ(full->memoryStats.usage, 300u);
  EXPECT_EQ(full->memoryStats.limit, 1000u);
  // A std::map compares equal whatever the key order in the JSON.
  EXPECT_EQ(full->memoryStats.stats, (std::map<std::string, uint64_t>{{"cache", 120}, {"inactive_file", 100}}));

  // A stopped container's sample: empty memory figures, no system counter.
  auto bare = decodeDocker<ContainerStats>(R"({"cpu_stats":{"cpu_usage":{"total_usage":0}},"memory_stats":{}})");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_FALSE(bare->cpuStats.systemCpuUsage);
  EXPECT_FALSE(bare->memoryStats.usage || bare->memoryStats.limit || bare->memoryStats.stats);

  // A cpu_usage without total_usage fails, and so does a sample lacking memory_stats.
  EXPECT_FALSE(decodeDocker<ContainerStats>(R"({"cpu_stats":{"cpu_usage":{}},"memory_stats":{}})"));
  EXPECT_FALSE(decodeDocker<ContainerStats>(R"({"cpu_stats":{"cpu_usage":{"total_usage":0}}})"));
}

TEST(DockerModelsTest, TotalUsedBytes) {
  // Rows trace totalUsedBytes: null and absent lists add nothing; volumes count as reported, 1000
  // + 20 - 1 = 1019; a negative cache record counts 0, 1000 + 0 + 30 = 1030; INT64_MAX + 1 stays
  // INT64_MAX.
  struct Row {
    const char* name;
    const char* body;
    int64_t want;
  } rows[] = {
      {"null lists", R"({"LayersSize":1000,"Volumes":null,"BuildCache":null})", 1000},
      {"absent lists", R"({"LayersSize":1000})", 1000},
      {"volumes as reported", R"({"LayersSize":1000,"Volumes":[{"UsageData":{"Size":20}},{"UsageData":{"Size":-1}},{}]})",
       1019},
      {"negative cache counts 0", R"({"LayersSize":1000,"BuildCache":[{"Size":-50},{"Size":30}]})", 1030},
      {"held at the top", R"({"LayersSize":9223372036854775807,"BuildCache":[{"Size":1}]})",
       std::numeric_limits<int64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto usage = decodeDocker<DockerDiskUsage>(row.body);
    ASSERT_TRUE(usage) << usage.error().message();
    EXPECT_EQ(usage->totalUsedBytes(), row.want);
  }
  // A UsageData without Size fails, as does a body without LayersSize.
  EXPECT_FALSE(decodeDocker<DockerDiskUsage>(R"({"LayersSize":1,"Volumes":[{"UsageData":{}}]})"));
  EXPECT_FALSE(decodeDocker<DockerDiskUsage>(R"({"Volumes":[]})"));
}

}  // namespace
}  // namespace tessal::app
