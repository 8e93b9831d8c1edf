#include "macapp/Sources/TessalVM/vm_settings.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessal::vm {
namespace {

using Args = std::vector<std::string>;

std::optional<VmSettings> parse(Args rest) {
  rest.insert(rest.begin(), "TessalVM");
  return parseVmSettings(rest);
}

TEST(VmSettingsTest, KernelIsRequired) {
  EXPECT_FALSE(parse({}));
  EXPECT_FALSE(parse({"--kernel"})) << "a flag that is the last argument is absent";
  EXPECT_FALSE(parse({"--cpus", "4", "--kernel=/k"})) << "no joined form";
}

TEST(VmSettingsTest, DefaultsWithKernelOnly) {
  auto s = parse({"--kernel", "vmlinuz"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kernel, "vmlinuz");
  EXPECT_FALSE(s->initrd);
  EXPECT_FALSE(s->disk);
  EXPECT_FALSE(s->share);
  EXPECT_EQ(s->cmdline, "console=hvc0");
  EXPECT_EQ(s->cpus, 2);
  EXPECT_EQ(s->memMB, 2048u);
  EXPECT_EQ(s->dockerSock, "/tmp/tessal-docker.sock");
  EXPECT_EQ(s->vsockPort, 2375u);
  EXPECT_EQ(s->timePort, 2376u);
}

TEST(VmSettingsTest, FirstOccurrenceAndValueTakenVerbatim) {
  auto s = parse({"--kernel", "a", "--kernel", "b", "--initrd", "--disk", "x", "--cmdline", ""});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kernel, "a");
  EXPECT_EQ(s->initrd, "--disk");
  EXPECT_EQ(s->disk, "x");
  EXPECT_EQ(s->cmdline, "") << "an empty command line is not the default";
}

TEST(VmSettingsTest, NumbersFallBackWhenTheyDoNotParse) {
  struct Row {
    const char* name;
    Args args;
    int64_t cpus;
    uint64_t memMB;
    uint32_t vsockPort;
    uint32_t timePort;
  };
  const Row rows[] = {
      {"letters", {"--cpus", "four", "--mem", "lots"}, 2, 2048, 2375, 2376},
      {"plus signs", {"--cpus", "+4", "--mem", "+512", "--vsock-port", "+7"}, 4, 512, 7, 2376},
      {"empty values", {"--cpus", "", "--mem", "", "--time-port", ""}, 2, 2048, 2375, 2376},
      {"negative cpus kept", {"--cpus", "-3"}, -3, 2048, 2375, 2376},
      {"zero kept", {"--cpus", "0", "--mem", "0"}, 0, 0, 2375, 2376},
      {"negative mem falls back", {"--mem", "-1"}, 2, 2048, 2375, 2376},
      {"int64 edges", {"--cpus", "-9223372036854775808"}, INT64_MIN, 2048, 2375, 2376},
      {"cpus beyond int64", {"--cpus", "9223372036854775808"}, 2, 2048, 2375, 2376},
      {"mem at uint64 max", {"--mem", "18446744073709551615"}, 2, UINT64_MAX, 2375, 2376},
      {"mem beyond uint64", {"--mem", "18446744073709551616"}, 2, 2048, 2375, 2376},
      {"hex port", {"--vsock-port", "0x10", "--time-port", "4294967295"}, 2, 2048, 2375, 4294967295u},
      {"port beyond uint32", {"--vsock-port", "4294967296"}, 2, 2048, 2375, 2376},
      {"spaces", {"--cpus", " 4", "--mem", "512 "}, 2, 2048, 2375, 2376},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Args args{"--kernel", "k"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto s = parse(args);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cpus, row.cpus);
    EXPECT_EQ(s->memMB, row.memMB);
    EXPECT_EQ(s->vsockPort, row.vsockPort);
    EXPECT_EQ(s->timePort, row.timePort);
  }
}

}  // namespace
}  // namespace tessal::vm
