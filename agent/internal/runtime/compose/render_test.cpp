#include "agent/internal/runtime/compose/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/internal/runtime/compose/policy.h"
#include "tests/support/eventually.h"
#include "tests/support/size_bombs.h"

namespace tessal::compose {
namespace {

namespace tt = tessal::testsupport;
using ::testing::ElementsAre;

constexpr const char* kDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Hands out "<key>-value"; a key named "broken" fails.
class Secrets final : public container::SecretProvider {
 public:
  Result<std::string> EnsureTemplateSecret(std::stop_token, std::string_view instance, std::string_view key,
                                           std::string_view, int64_t) override {
    asked.push_back(std::string(instance) + "/" + std::string(key));
    if (key == "broken") return fail("store is closed");
    if (key == "large") return std::string(size_t{1} << 20, 's');
    return std::string(key) + "-value";
  }
  Status DropTemplateSecrets(std::stop_token, std::string_view) override { return {}; }
  std::vector<std::string> asked;
};

// Pinning works on the tree, so no spelling of an image line escapes it.
TEST(ComposeRenderTest, PinImages) {
  struct Row {
    const char* name;
    std::string services;  // under "services:"
    bool allowUnpinned;
    std::string want;  // the images of the services a and b, or the error text
    bool ok = true;
  };
  const std::map<std::string, std::string> digests{{"nginx:1", kDigest}, {"redis", kDigest}};
  const std::string pinned = std::string("nginx:1@") + kDigest;
  const Row rows[] = {
      {"quoted and plain references", "  a: {image: \"nginx:1\"}\n  b:\n    image: redis\n", false,
       pinned + " redis@" + kDigest},
      {"a digest already there stays", "  a: {image: redis@sha256:ff}\n  b: {image: nginx:1}\n", false,
       "redis@sha256:ff " + pinned},
      {"an image line with a trailing comment", "  a:\n    image: nginx:1 # pinned all the same\n  b: {}\n", false,
       pinned + " -"},
      {"an unknown reference with a trailing comment is missing", "  a:\n    image: other:2 # later\n", false,
       "missing image digest(s) in pinned map: other:2", false},
      {"unpinned allowed", "  a: {image: other:2}\n  b: {image: nginx:1}\n", true, "other:2 " + pinned},
      {"missing digests sorted and distinct", "  a: {image: zeta}\n  b: {image: alpha}\n  c: {image: zeta}\n", false,
       "missing image digest(s) in pinned map: alpha, zeta", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = ReadComposeBody("services:\n" + row.services);
    ASSERT_TRUE(tree) << tree.error().message();
    auto got = pinImages(*tree, digests, row.allowUnpinned);
    if (!row.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    const auto& services = (*tree)["services"];
    EXPECT_EQ(services["a"].value("image", "-") + " " + services["b"].value("image", "-"), row.want);
  }
}

TEST(ComposeRenderTest, ImageRefsByServiceNameWithDigests) {
  auto tree = ReadComposeBody(
      "services:\n  d: {image: b}\n  c: {image: 'a@sha256:ab'}\n  b: {image: b}\n  a: {command: x}\n");
  ASSERT_TRUE(tree);
  EXPECT_THAT(imageRefs(*tree), ElementsAre("b", "a@sha256:ab"));
}

TEST(ComposeRenderTest, ConfigurationValuesAreEscapedOnlyForPinnedTemplates) {
  const std::map<std::string, std::string> config{{"motd", "say \"hi\"\nbye\\\x01"}, {"bad", "\xff"}};
  EXPECT_EQ(substitutePlaceholders(R"(m: "${cfg.motd}" ${cfg.bad})", config, {}, Pinning::pinned).value(),
            R"(m: "say \"hi\"\nbye\\\x01" )" "\uFFFD");
  EXPECT_EQ(substitutePlaceholders("m: ${cfg.motd}", config, {}, Pinning::unpinnedAllowed).value(),
            "m: say \"hi\"\nbye\\\x01");
  // Inserted text is not scanned again.
  EXPECT_EQ(substitutePlaceholders("${cfg.a}", {{"a", "${cfg.a}${cfg.a}"}}, {}, Pinning::unpinnedAllowed).value(),
            "$${cfg.a}$${cfg.a}");
  auto missing = substitutePlaceholders("${cfg.motd} ${cfg.none}", config, {}, Pinning::pinned);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unsubstituted placeholder: ${cfg.none}");
}

// Every "$" of a value, configuration or secret, pinned template or not,
// goes in as "$$", compose's spelling of a plain "$"; a placeholder inside a
// value is data too. That compose reads these as the values is shown on the
// engine (tests/integration/compose_driver_test.cpp).
TEST(ComposeRenderTest, ValuesGoInAsComposeSpellsThem) {
  const std::map<std::string, std::string> config{
      {"a", "Xy7$kLm9!"}, {"b", "secret$"}, {"c", "a$$b"}, {"d", "${HOME}"}, {"e", "$(id)"}, {"f", "${X:-y}"},
      {"g", "${cfg.a}"}, {"h", "${secret.pw}"}};
  const std::map<std::string, std::string> secrets{{"pw", "p$w"}, {"db-pass", "${X}"}};
  const std::string body = "${cfg.a}|${cfg.b}|${cfg.c}|${cfg.d}|${cfg.e}|${cfg.f}|${cfg.g}|${cfg.h}|${secret.pw}|"
                           "${secret.db-pass}|$$ and $X stay";
  const std::string want = "Xy7$$kLm9!|secret$$|a$$$$b|$${HOME}|$$(id)|$${X:-y}|$${cfg.a}|$${secret.pw}|p$$w|$${X}|"
                           "$$ and $X stay";
  for (const auto pinning : {Pinning::pinned, Pinning::unpinnedAllowed}) {
    EXPECT_EQ(substitutePlaceholders(body, config, secrets, pinning).value(), want);
  }
  auto missing = substitutePlaceholders("${secret.pw} ${secret.other}", config, secrets, Pinning::pinned);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unsubstituted placeholder: ${secret.other}");
}

// The YAML pre-pass refuses these as they stand; escaped, the pinned
// template renders and the value arrives unchanged.
TEST(ComposeRenderTest, PinnedValuesWithLineBreaksAndAByteOrderMarkRender) {
  for (const std::string value : {"a\u2028b", "a\u0085b", "a\u2029b", "\ufeffa", "\u2028\u2029\r\n\u0085\ufeff"}) {
    SCOPED_TRACE(value);
    Spec spec;
    spec.composeBody = "services:\n  web:\n    image: nginx:1\n    environment:\n      A: \"${cfg.a}\"\n";
    spec.config = {{"a", value}};
    spec.imageDigests = {{"nginx:1", kDigest}};
    auto tree = renderBody({}, spec, "i1", nullptr, {});
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ((*tree)["services"]["web"]["environment"]["A"], value);
  }
}

TEST(ComposeRenderTest, RenderBody) {
  Spec spec;
  spec.composeBody = "services:\n  web:\n    image: nginx:1\n    environment:\n      A: \"${cfg.a}\"\n"
                     "      P: \"${secret.pw}\"\n";
  spec.config = {{"a", "${secret.pw}"}};
  spec.imageDigests = {{"nginx:1", kDigest}};
  spec.secretsSchema = {{.key = "pw", .length = 8, .charset = ""}};
  Secrets secrets;
  auto tree = renderBody({}, spec, "i1", &secrets, {});
  ASSERT_TRUE(tree) << tree.error().message();
  // A value is data: a secret placeholder in it stays, in compose's spelling.
  EXPECT_EQ(*tree, nlohmann::json::parse(R"({"services": {"web": {"image": "nginx:1@)" + std::string(kDigest) +
                                         R"(", "environment": {"A": "$${secret.pw}", "P": "pw-value"}}}})"));
  EXPECT_THAT(secrets.asked, ElementsAre("i1/pw"));

  struct Row {
    const char* name;
    std::function<void(Spec&)> change;
    bool wired;
    std::string want;
  };
  static constexpr const char* kValueLast = "services:\n  web:\n    image: nginx:1\n    environment:\n      A: ${cfg.a}\n";
  const Row rows[] = {
      {"no provider", [](Spec&) {}, false, "secrets provider not wired"},
      {"secret fails", [](Spec& s) { s.secretsSchema = {{.key = "broken"}}; }, true,
       "secret broken: store is closed"},
      {"configuration value missing", [](Spec& s) { s.config.clear(); }, true,
       "unsubstituted placeholder: ${cfg.a}"},
      {"policy applies to unpinned templates", [](Spec& s) {
         s.allowUnpinnedImages = true;
         s.composeBody += "    privileged: true\n";
       },
       true, "compose body: services.web: key \"privileged\" is not allowed — it defeats the container's confinement"},
      // Unpinned templates take configuration values as they are: the policy
      // reads what they made of the body.
      {"a value opening a second document", [](Spec& s) {
         s.allowUnpinnedImages = true;
         s.composeBody = kValueLast;
         s.config["a"] = "x\n---\nservices:\n  web:\n    image: x\n    privileged: true";
       },
       true, "compose body: more than one YAML document"},
      {"a value adding a key", [](Spec& s) {
         s.allowUnpinnedImages = true;
         s.composeBody = kValueLast;
         s.config["a"] = "x\n    network_mode: host";
       },
       true, "compose body: services.web: key \"network_mode\" is not allowed — an instance's containers join only the networks of its own file"},
      {"pinned templates skip the policy", [](Spec& s) { s.composeBody += "    privileged: true\n"; }, true, ""},
      {"pinned templates are read as one document", [](Spec& s) { s.composeBody += "---\nx: 1\n"; }, true,
       "compose body: more than one YAML document"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Spec s = spec;
    row.change(s);
    auto got = renderBody({}, s, "i1", row.wired ? &secrets : nullptr, {});
    if (row.want.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.want);
    }
  }

  // A digest goes into the image's value and can add no key; the policy
  // reads it there.
  Spec odd = spec;
  odd.allowUnpinnedImages = true;
  odd.imageDigests["nginx:1"] = "sha256:ab\n    privileged: true";
  auto got = renderBody({}, odd, "i1", &secrets, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["services"]["web"]["image"], "nginx:1@sha256:ab\n    privileged: true");
  EXPECT_FALSE((*got)["services"]["web"].contains("privileged"));
  odd.imageDigests["nginx:1"] = "sha256:${X:-ab}";
  got = renderBody({}, odd, "i1", &secrets, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "compose body: services.web.image holds a \"$\" that compose would fill in (write "
                                   "\"$$\" for a literal \"$\")");
}

// 2,000 uses of a configuration value of about 0.8 MiB, or of a 1 MiB secret.
TEST(ComposeRenderTest, ValuesNamedManyTimesAreRefusedQuickly) {
  struct Row {
    const char* name;
    std::string use;
    std::function<void(Spec&)> change;
  };
  const Row rows[] = {
      {"configuration value", "${cfg.big}", [](Spec& s) { s.config["big"] = std::string(800 * 1024, 'v'); }},
      {"secret", "${secret.large}", [](Spec& s) { s.secretsSchema = {{.key = "large"}}; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Spec spec;
    spec.composeBody = "services:\n  web:\n    image: nginx:1\n    environment:\n";
    for (int i = 0; i < 2000; ++i) spec.composeBody += "      V" + std::to_string(i) + ": \"" + row.use + "\"\n";
    spec.allowUnpinnedImages = true;
    row.change(spec);
    Secrets secrets;
    Result<std::string> got;
    auto cost = tt::costOf([&] { got = renderBody({}, spec, "i1", &secrets, {}); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "rendered compose body larger than 4194304 bytes");
    EXPECT_LT(cost.took, tt::scaled(std::chrono::seconds(1)));
    EXPECT_LT(cost.peakGrowthKiB, 64 * 1024);
  }
}

}  // namespace
}  // namespace tessal::compose
