// The template-manifest check as the install path runs it: a manifest signed
// by the minisign tool, sent base64-encoded, verified against a trust folder
// named by TESSAL_TRUST_DIR, then materialised.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "agent/internal/manifest/base64.h"
#include "agent/internal/manifest/materialize.h"
#include "agent/internal/manifest/verify.h"
#include "agent/internal/trust/embedded_keys.h"
#include "agent/internal/trust/minisign_tool_for_tests.h"

namespace tessal {
namespace {

namespace fs = std::filesystem;
namespace tt = trust::testing;

// The port 8080 is what the tamper test changes. The ${cfg.tag} placeholder with its default
// "stable" is what materialising must fill in.
constexpr const char* kManifest = R"(metadata:
  version: 1.4.0
spec:
  runtime:
    type: container
    container:
      image: "registry.localhost/app:${cfg.tag}"
      ports: [{host: 8080, container: 80}]
  configSchema:
    - {key: tag, default: stable}
    - {key: admin_password, type: secret}
)";

std::string toBase64(std::string_view bytes) {
  // libsodium's length counts the terminating NUL that sodium_bin2base64 writes, so the string
  // starts one character too long.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class ManifestMinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 0, or 1 when already initialised, and -1 on failure.
    ASSERT_GE(sodium_init(), 0);
    // Both key pairs are made, but only registry's public key goes into the trust folder.
    // stranger's key stays outside until a test copies it in.
    registry_ = tt::generateKey(dir_.path(), "registry");
    stranger_ = tt::generateKey(dir_.path(), "stranger");
    manifestPath_ = dir_.path() / "manifest.yaml";
    tt::writeText(manifestPath_, kManifest);
    trustFolder_ = dir_.path() / "trust.d";
    fs::create_directory(trustFolder_);
    fs::copy_file(registry_.pub, trustFolder_ / "registry.pub");
    ::setenv("TESSAL_TRUST_DIR", trustFolder_.c_str(), 1);
  }
  // Unsetting the variable keeps this test's folder out of every later test.
  void TearDown() override { ::unsetenv("TESSAL_TRUST_DIR"); }

  // The signed install hands over base64 texts; decode and check them as it does.
  Status check(const std::string& manifestB64, const std::string& sigB64) {
    // A text that fails to decode returns its error at once, before any verification.
    auto manifest = manifest::decodeBase64(manifestB64);
    if (!manifest) return fail(manifest.error());
    auto sig = manifest::decodeBase64(sigB64);
    if (!sig) return fail(sig.error());
    // The folder comes from manifest::trustDir() rather than trustFolder_, so the TESSAL_TRUST_DIR
    // path is the one exercised.
    return manifest::verify(*manifest, *sig, manifest::trustDir());
  }

  // The count is the built-in keys plus registry.pub from the folder. With no built-in keys, the
  // message reads "all 1 trusted keys".
  std::string rejection(const std::string& lastTried) {
    return "template signature rejected by all " + std::to_string(trust::embeddedKeys().size() + 1) +
           " trusted keys (last tried: " + lastTried + "): signature did not verify";
  }

  tt::TempDir dir_;
  tt::MinisignKey registry_, stranger_;
  fs::path manifestPath_, trustFolder_;
};

TEST_F(ManifestMinisignTest, SignedManifestVerifiesAndMaterialises) {
  // Both signature forms the tool can write must verify against the same key.
  for (auto form : {tt::SigForm::Prehashed, tt::SigForm::Legacy}) {
    SCOPED_TRACE(form == tt::SigForm::Prehashed ? "prehashed" : "legacy");
    const std::string sig = tt::signFile(registry_, manifestPath_, form);
    auto checked = check(toBase64(kManifest), toBase64(sig));
    ASSERT_TRUE(checked) << checked.error().message();
  }

  nlohmann::json config = {{"admin_password", "pw"}};
  // admin_password is supplied and tag is left out, so tag's default "stable" fills the image
  // reference.
  auto built = manifest::buildInstanceConfig(kManifest, config, "inst-1", "app", "");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->version, "1.4.0");
  EXPECT_EQ(built->config["image"], "registry.localhost/app:stable");
  EXPECT_EQ(built->config["__secret_keys"], nlohmann::json::array({"admin_password"}));
}

TEST_F(ManifestMinisignTest, TamperedOrForeignManifestsAreRejected) {
  const std::string sig = tt::signFile(registry_, manifestPath_, tt::SigForm::Prehashed);
  std::string tampered = kManifest;
  // A single port is changed after signing, so the bytes no longer match the signature.
  tampered.replace(tampered.find("8080"), 4, "2222");

  auto checked = check(toBase64(tampered), toBase64(sig));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), rejection("registry.pub"));

  // Signed by a key that the folder does not hold.
  const std::string foreign = tt::signFile(stranger_, manifestPath_, tt::SigForm::Prehashed);
  checked = check(toBase64(kManifest), toBase64(foreign));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), rejection("registry.pub"));

  // A signature whose trusted comment was altered.
  std::string altered = sig;
  // The trusted comment is covered by minisign's global signature, so changing it fails just as
  // tampering does. All three cases report registry.pub as the last key tried.
  altered.replace(altered.find("timestamp:0"), 11, "timestamp:1");
  checked = check(toBase64(kManifest), toBase64(altered));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), rejection("registry.pub"));
}

TEST_F(ManifestMinisignTest, KeysAddedToTheFolderCountAtTheNextCheck) {
  const std::string foreign = tt::signFile(stranger_, manifestPath_, tt::SigForm::Legacy);
  // The raw manifest and signature go in directly, with no base64 step.
  ASSERT_FALSE(manifest::verify(kManifest, foreign, manifest::trustDir()));
  // With no restart, copying the key in lets the same signature pass, because the folder is read
  // again at each verify.
  fs::copy_file(stranger_.pub, trustFolder_ / "stranger.pub");
  auto checked = manifest::verify(kManifest, foreign, manifest::trustDir());
  EXPECT_TRUE(checked) << checked.error().message();
}

TEST_F(ManifestMinisignTest, TrustFolderFaults) {
  const std::string sig = tt::signFile(registry_, manifestPath_, tt::SigForm::Prehashed);

  // One unreadable key blocks every check, even one the good key would pass.
  tt::writeText(trustFolder_ / "broken.pub", "not a minisign key\n");
  // trustFolder_ is passed directly here, not through the environment.
  auto checked = manifest::verify(kManifest, sig, trustFolder_);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("build trust bundle: trust key \"broken.pub\": "))
      << checked.error().message();
  fs::remove(trustFolder_ / "broken.pub");

  // A folder that is not one cannot be listed.
  const fs::path notAFolder = dir_.path() / "plain-file";
  tt::writeText(notAFolder, "x");
  checked = manifest::verify(kManifest, sig, notAFolder);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("read trust dir " + notAFolder.string() + ": "))
      << checked.error().message();

  // A missing folder adds no keys; with no built-in key the bundle is empty.
  checked = manifest::verify(kManifest, sig, dir_.path() / "missing");
  ASSERT_FALSE(checked);
  if (trust::embeddedKeys().empty()) {
    EXPECT_EQ(checked.error().message(), "build trust bundle: trust bundle is empty; refusing to start");
  } else {
    EXPECT_TRUE(checked.error().message().starts_with("template signature rejected")) << checked.error().message();
  }
}

TEST_F(ManifestMinisignTest, SignatureThatIsNotBase64) {
  // "%%%" fails decoding, so verify is never reached.
  auto checked = check(toBase64(kManifest), "%%%");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "not valid base64");
}

}  // namespace
}  // namespace tessal
