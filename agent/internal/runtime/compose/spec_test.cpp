/*
 * Checks ParseSpec on one document that sets every key, then on blank and broken text.
 */
#include "agent/internal/runtime/compose/spec.h"

#include <gtest/gtest.h>

namespace tessal::compose {
namespace {

TEST(ComposeSpecTest, ReadsEveryKeyAndRefusesEmptyOrBrokenText) {
  // "PRIMARY_SERVICE" in capitals and the unknown "__input" key show that keys also match without
  // regard to case and that extra keys are ignored.
  auto spec = ParseSpec(R"({"compose_body":"services: {}","PRIMARY_SERVICE":"web","primary_port":8080,
    "image_digests":{"nginx:1":"sha256:ab"},"secrets_schema":[{"key":"pw","length":12,"charset":"hex"}],
    "services":[{"name":"site","targetService":"web","targetPort":80,"appPath":"/"}],"config":{"a":"b"},
    "secret_env_keys":["PW"],"allow_unpinned_images":true,"env_file":"A=1\n","min_disk_mb":512,"__input":{}})");
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->primaryService, "web");
  EXPECT_EQ(spec->primaryPort, 8080);
  EXPECT_EQ(spec->imageDigests.at("nginx:1"), "sha256:ab");
  ASSERT_EQ(spec->secretsSchema.size(), 1u);
  EXPECT_EQ(spec->secretsSchema[0].length, 12);
  EXPECT_EQ(spec->services, (std::vector<ServiceSpec>{{"site", "web", 80, "/"}}));
  EXPECT_TRUE(spec->allowUnpinnedImages);
  EXPECT_EQ(spec->envFile, "A=1\n");
  EXPECT_EQ(spec->minDiskMb, 512);

  // Both empty and white-space-only text must give the ErrEmptySpec sentinel with its own message,
  // not a parse error.
  for (const char* blank : {"", " \n\t"}) {
    auto empty = ParseSpec(blank);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(is(empty.error(), ErrEmptySpec));
    EXPECT_EQ(empty.error().message(), "compose spec is empty");
  }
  auto broken = ParseSpec("{");
  ASSERT_FALSE(broken);
  // A JSON parse error carries the "parse compose spec" prefix.
  EXPECT_EQ(broken.error().message(), "parse compose spec: unexpected end of JSON input");
}

}  // namespace
}  // namespace tessal::compose
