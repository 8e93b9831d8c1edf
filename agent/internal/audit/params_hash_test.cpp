/*
 * Checks the digest of the canonical text for sample parameters, the two fixed markers for no
 * parameters and for non-finite numbers, and the shape canonicalize gives nested objects and
 * arrays.
 */
#include "agent/internal/audit/params_hash.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessal::audit {
namespace {

TEST(HashParams, DigestOfCanonicalForm) {
  struct Row {
    const char* name;
    Params params;
    std::string want;  // digests from sha256sum over the canonical text
  };
  const Row rows[] = {
      {"empty", {}, "sha256:empty"},
      {"flat, keys reordered", {{"b", 1}, {"a", "x"}},
       // ["a","x","b",1]
       "sha256:78afbea268673d92d39ace99ebddbf7bc3e6c59ae8045b638f16b687c4cc411a"},
      {"nested objects inside arrays, html escapes",
       {{"nested", nlohmann::json::parse(R"({"b": "<&>", "a": [1, {"z": null, "y": true}]})")}},
       // ["nested",["a",[1,["y",true,"z",null]],"b","\u003c\u0026\u003e"]]
       "sha256:d6db19df9433048daca136aa979c5ebb2e8d2d8e726166184122ced81f5aff94"},
      {"not finite", {{"n", std::numeric_limits<double>::quiet_NaN()}}, "sha256:error"},
      {"not finite deep inside", {{"a", nlohmann::json::array({1, std::numeric_limits<double>::infinity()})}},
       "sha256:error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HashParams(row.params), row.want);
  }
}

TEST(Canonicalize, ObjectsBecomeSortedKeyValueArrays) {
  // Nested objects become arrays too, so the empty object under "Z" turns into [] while the empty
  // array stays [], and the object inside the array under "a" becomes ["k","v"].
  const auto in = nlohmann::json::parse(R"({"\u00e9": 1, "Z": {"b": [], "a": {}}, "a": [{"k": "v"}, "s"]})");
  // Byte order: "Z" (0x5A) < "a" (0x61) < "é" (0xC3 0xA9).
  const auto want = nlohmann::json::parse(R"(["Z", ["a", [], "b", []], "a", [["k", "v"], "s"], "\u00e9", 1])");
  EXPECT_EQ(canonicalize(in), want);
  // A plain string comes back unchanged.
  EXPECT_EQ(canonicalize(nlohmann::json("text")), nlohmann::json("text"));
}

}  // namespace
}  // namespace tessal::audit
