/*
 * Pins the hash for fixed specs, checks which spec changes alter it and which do not, and checks
 * that the member order of a parsed document has no effect.
 */
#include "agent/internal/runtime/container/config_hash.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessal::container {
namespace {

// Env and labels are given out of order, and "A B" shares a prefix with "A", so both sorts in the
// record come into play. The cmd holds '<', '>' and '&', which appear escaped in the record text
// below.
Spec fullSpec() {
  Spec s;
  s.image = "nginx:1";
  s.env = {{"B", "2"}, {"A", "1"}, {"A B", "3"}};
  s.ports = std::vector<PortMap>{{8080, 80}};
  s.volumes =
      std::vector<VolumeMount>{{"/var/lib/tessal/t/i/data", "/data", true, false}, {"cache", "/cache", false, false}};
  s.network = "net";
  s.cmd = std::vector<std::string>{"run", "<x>&"};
  s.labels = {{"tessal.x", "y"}, {"a", "b"}};
  return s;
}

TEST(ConfigHash, FixedInputsGiveFixedHashes) {
  // Expected values from the record text written out by hand:
  //   printf '%s' '<record>' | sha256sum
  // with <record> =
  //   {"image":"nginx:1","env":["A B=3","A=1","B=2"],"ports":[{"host":8080,"container":80}],
  //    "volumes":[{"source":"/var/lib/tessal/t/i/data","target":"/data","readOnly":true},
  //    {"source":"cache","target":"/cache"}],"network":"net","cmd":["run","\u003cx\u003e\u0026"],
  //    "labels":["a=b","tessal.x=y"]}
  // (one line, no white space); "A B=3" sorts first because ' ' < '='.
  EXPECT_EQ(hash(fullSpec()), "637d540ffd5b487323d0d80c668be7013fc478829b732d9d1726b8710bfe93ac");

  // {"image":"x","env":[],"ports":null,"volumes":null,"network":"","cmd":null,"labels":[]}
  Spec bare;
  bare.image = "x";
  EXPECT_EQ(hash(bare), "75fd4a3f38258e77f3d7107ba93f5f4a1156d9853ae6c38acbbc31e49530c2f4");

  // {"image":"x","env":[],"ports":[],"volumes":[],"network":"","cmd":[],"labels":[]}
  Spec empty = bare;
  // emplace turns each null member into an empty list, so this hash must differ from bare's even
  // though nothing else changed.
  empty.ports.emplace();
  empty.volumes.emplace();
  empty.cmd.emplace();
  EXPECT_EQ(hash(empty), "34192bac54ce9ce902a143bcb1a4dda38730032cf58f883d6a22a92c74889036");
}

TEST(ConfigHash, WhatTheHashCovers) {
  struct Row {
    const char* name;
    std::function<void(Spec&)> change;
    bool changesHash;
  };
  // Each row edits a fresh fullSpec and compares it with the unchanged hash. The unchanged rows
  // cover fields that stableSpec never writes.
  const Row rows[] = {
      {"service added",
       [](Spec& s) {
         s.services.push_back({"web", "http", 80, ""});
       },
       false},
      {"min_disk_mb changed", [](Spec& s) { s.minDiskMb = 4096; }, false},
      {"secret schema changed",
       [](Spec& s) {
         s.secretsSchema.push_back({"db", 32, ""});
       },
       false},
      {"agent-managed mark", [](Spec& s) { s.volumes->at(1).agentManaged = true; }, false},
      {"expanded secret value changed", [](Spec& s) { s.env["A"] = "other-secret"; }, true},
      {"label value changed", [](Spec& s) { s.labels["a"] = "c"; }, true},
      {"read-only turned off", [](Spec& s) { s.volumes->at(0).readOnly = false; }, true},
      {"port changed", [](Spec& s) { s.ports->at(0).host = 8081; }, true},
      {"cmd removed", [](Spec& s) { s.cmd.reset(); }, true},
      {"network changed", [](Spec& s) { s.network = "other"; }, true},
  };
  const std::string base = hash(fullSpec());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Spec changed = fullSpec();
    row.change(changed);
    if (row.changesHash) {
      EXPECT_NE(hash(changed), base);
    } else {
      EXPECT_EQ(hash(changed), base);
    }
  }
}

// The same members in a different textual order must give one hash: env and labels are held in
// std::map and are sorted again by stableSpec.
TEST(ConfigHash, KeyOrderOfTheDocumentDoesNotMatter) {
  auto a = ParseSpec(R"({"image":"x","env":{"A":"1","B":"2"},"labels":{"k":"v","j":"w"}})");
  auto b = ParseSpec(R"({"labels":{"j":"w","k":"v"},"env":{"B":"2","A":"1"},"image":"x"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(hash(*a), hash(*b));
}

}  // namespace
}  // namespace tessal::container
