// Envelopes signed by Node's own Ed25519 over Node's own canonical JSON must
// verify here byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/internal/signedmut/canonical.h"
#include "common/base64.h"
#include "agent/internal/signedmut/user_keys_dir.h"
#include "agent/internal/signedmut/verifier.h"
#include "tests/integration/source_dir.h"
#include "tests/support/program_runner.h"
#include "common/json.h"

namespace tessal::signedmut {
namespace {

// A fixed epoch second, passed to the script and used as the verifier's clock. The ok case's Iat
// is then kNow - 5, i.e. 1'699'999'995.
constexpr int64_t kNow = 1'700'000'000;

namespace tt = tessal::testsupport;

using testing::sourceDir;

// The Node script's output, produced once; a failure fails every test that
// asks (rather than skipping them).
const nlohmann::ordered_json* nodeOutput() {
  // A function-local static is initialized once, on the first call. Later calls get the same
  // result, a nullopt included, so ADD_FAILURE reports in the first test alone and later tests
  // fail at SetUp's ASSERT_NE.
  static const auto output = []() -> std::optional<nlohmann::ordered_json> {
    tt::TempDir scratch;
    auto node = tt::runProgram({"node", sourceDir() + "/tests/fixtures/signedmut/sign_envelopes.js", "dev-1",
                                std::to_string(kNow)},
                               scratch.path());
    if (node.status != 0) {
      ADD_FAILURE() << "node exited with " << node.status << ": " << node.err;
      return std::nullopt;
    }
    auto doc = json::parse(node.out);
    if (!doc) {
      ADD_FAILURE() << "node output: " << doc.error().message();
      return std::nullopt;
    }
    return std::move(*doc);
  }();
  // The pointer refers to the static, so it stays valid for the whole run.
  return output ? &*output : nullptr;
}

class NodeSignedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output = nodeOutput();
    ASSERT_NE(output, nullptr);
  }

  const nlohmann::ordered_json* output = nullptr;
  tt::TempDir temp;
  // temp is declared before dir and so is constructed first. dir reads temp.path(), which needs
  // that order.
  std::string dir = temp.path().string();
};

TEST_F(NodeSignedTest, NodeSignaturesVerifyAndCanonicalBytesMatch) {
  // The key arrives the way a user pins it: as an OpenSSH line.
  auto pinned = PinUserKey(dir + "/user-keys.d", (*output)["openssh"].get<std::string>());
  ASSERT_TRUE(pinned) << pinned.error().message();
  auto loaded = LoadUserKeys(dir + "/user-keys.d");
  // Reading back exactly one key shows that the file PinUserKey wrote is the one the verifier is
  // built from.
  ASSERT_EQ(loaded.keys.size(), 1u);
  Verifier verifier = NewVerifier(loaded.keys);
  // One replay store serves every case in the loop, as a device's store would.
  MemoryReplayStore replay;
  auto now = Clock::WallTime(std::chrono::seconds(kNow));

  // Pinning the count to four keeps the loop from passing with no cases at all.
  ASSERT_EQ((*output)["cases"].size(), 4u);
  for (const auto& c : (*output)["cases"]) {
    std::string name = c["name"].get<std::string>();
    SCOPED_TRACE(name);
    std::string envelope = c["envelope"].get<std::string>();
    std::string expect = c["expect"].get<std::string>();

    auto got = verifier.Verify(envelope, "dev-1", now, replay);
    if (expect == "ok") {
      // The message shows the deny, else the error, else nothing, whichever the result holds.
      ASSERT_TRUE(got.ok()) << (got.deny ? got.deny->message() : got.error ? got.error->message() : "");
      EXPECT_EQ(got.key->Label, pinned->key.Label);
      EXPECT_EQ(got.mutation->DeviceID, "dev-1");
      EXPECT_EQ(got.mutation->KeyID, "node-key");
      EXPECT_EQ(got.mutation->Iat, kNow - 5);
    } else {
      ASSERT_TRUE(got.deny);
      EXPECT_EQ(got.deny->Reason, expect) << got.deny->message();
    }

    if (expect == "deny_sig") continue;  // Node signed other bytes on purpose
    auto doc = json::parse(envelope);
    ASSERT_TRUE(doc);
    // Both sides must turn the mutation into the same bytes for a signature made in one to verify
    // in the other.
    auto ours = canonicalize(*json::field(*doc, "mutation"));
    ASSERT_TRUE(ours) << ours.error().message();
    auto theirs = decodeBase64(c["canonical_b64"].get<std::string>());
    ASSERT_TRUE(theirs);
    EXPECT_EQ(*ours, *theirs);
  }
}

TEST_F(NodeSignedTest, NodeEnvelopeIsSingleUse) {
  auto key = ParseOpenSSHEd25519((*output)["openssh"].get<std::string>());
  ASSERT_TRUE(key);
  // Here the key skips the pinned folder and is parsed straight into a verifier.
  Verifier verifier = NewVerifier({UserKey{"node.pub", *key}});
  MemoryReplayStore replay;
  auto now = Clock::WallTime(std::chrono::seconds(kNow));
  std::string envelope = (*output)["cases"][0]["envelope"].get<std::string>();
  ASSERT_TRUE(verifier.Verify(envelope, "dev-1", now, replay).ok());
  // The same envelope against the same store a second later must be refused as a replay.
  auto again = verifier.Verify(envelope, "dev-1", now + std::chrono::seconds(1), replay);
  ASSERT_TRUE(again.deny);
  EXPECT_EQ(again.deny->Reason, kDenyReplay);
}

}  // namespace
}  // namespace tessal::signedmut
