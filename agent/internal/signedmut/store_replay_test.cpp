// The agent's store as the replay store: a nonce stays used across a
// restart of the agent.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "agent/internal/credstore/fake_credential_store.h"
#include "agent/internal/signedmut/test_signer.h"
#include "agent/internal/signedmut/verifier.h"
#include "agent/internal/store/store.h"

namespace tessal::signedmut {
namespace {

TEST(StoreReplay, NonceStaysUsedAcrossAReopen) {
  // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path of the created directory.
  char tmpl[] = "/tmp/signedmut-store-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::string path = (dir / "agent.db").string();
  credstore::FakeCredentialStore credentials;
  FakeClock clock;
  auto signer = testing::TestSigner::generate();
  Verifier verifier = NewVerifier({signer.userKey("default.pub")});
  int64_t now = unixSeconds(clock.now());
  std::string envelope = signer.envelope(testing::installMutation("dev-1", "n-restart", now, now + 120));

  {
    auto db = store::Store::Open(path, credentials, clock);
    ASSERT_TRUE(db) << db.error().message();
    // The adapter holds a reference to the Store, so it must not outlive db's scope.
    ReplayStoreAdapter replay(**db);
    auto first = verifier.Verify(envelope, "dev-1", clock.now(), replay);
    EXPECT_TRUE(first.ok()) << (first.deny ? first.deny->message() : "");
    // The first store is closed before the file is opened again, so the second Open has to find
    // the nonce in the file.
    ASSERT_TRUE((*db)->Close());
  }
  clock.advance(std::chrono::seconds(5));
  {
    auto db = store::Store::Open(path, credentials, clock);
    ASSERT_TRUE(db) << db.error().message();
    ReplayStoreAdapter replay(**db);
    // The same envelope is verified against a new Store on the same file, 5 seconds later.
    auto again = verifier.Verify(envelope, "dev-1", clock.now(), replay);
    ASSERT_TRUE(again.deny);
    EXPECT_EQ(again.deny->message(), "deny_replay: nonce \"n-restart\" already seen");
    // After a close the store fails, and the failure is no denial.
    ASSERT_TRUE((*db)->Close());
    // A fresh nonce means only the closed store can make this fail, and it fails as an error
    // rather than a denial.
    auto closed = verifier.Verify(signer.envelope(testing::installMutation("dev-1", "n-new", now, now + 120)),
                                  "dev-1", clock.now(), replay);
    EXPECT_FALSE(closed.deny);
    ASSERT_TRUE(closed.error);
    EXPECT_TRUE(closed.error->message().starts_with("nonce store: ")) << closed.error->message();
  }
  // The directory is removed only when no earlier ASSERT has ended the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessal::signedmut
