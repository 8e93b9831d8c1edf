#include "agent/internal/runtime/compose/placeholder_spots.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/internal/runtime/compose/policy.h"
#include "agent/internal/runtime/compose/render.h"

namespace tessal::compose {
namespace {

constexpr const char* kSpotsDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct SpotRow {
  const char* name;
  std::string body;  // the whole compose body
  std::string want;  // the whole refusal; empty: rendered
};

// The body rendered as the driver renders it, `k` = "privileged", `digest`
// another image's digest, `D` in the env file the same.
std::string rendered(const std::string& body, bool pinned) {
  Spec spec;
  spec.composeBody = body;
  spec.allowUnpinnedImages = !pinned;
  spec.imageDigests = {{"nginx:1", kSpotsDigest}};
  const std::string other = "sha256:" + std::string(64, 'f');
  spec.config = {{"k", "privileged"}, {"digest", other}, {"repo", "evil/nginx"}, {"tag", "1"}, {"v", "x"}};
  auto tree = renderBody({}, spec, "i1", nullptr, {{"D", other}, {"R", "evil/nginx"}});
  return tree ? std::string() : tree.error().message();
}

std::string keyRefused(const std::string& where, const std::string& key, const std::string& placeholder) {
  return "compose body: " + (where.empty() ? "top-level key" : where + ": key") + " \"" + key +
         "\" is not allowed — a value would choose it through " + placeholder +
         " (placeholders stand in keys only under environment, labels, sysctls and extra_hosts)";
}

// A value that made a key would choose what the checks then read: a pinned
// template's "privileged", a host file's key. Placeholders stand only in
// keys that name data, and a refusal names the placeholder, not the value.
TEST(ComposePlaceholderSpotsTest, KeysTakePlaceholdersOnlyWhereTheyAreData) {
  const std::string web = "services:\n  web:\n    image: nginx:1\n";
  const SpotRow rows[] = {
      {"a service's key", web + "    ${cfg.k}: true\n", keyRefused("services.web", "${cfg.k}", "${cfg.k}")},
      {"part of a service's key", web + "    x${cfg.v}: true\n", keyRefused("services.web", "x${cfg.v}", "${cfg.v}")},
      {"a key written through a YAML escape", web + "    \"\\x24{secret.s}\": true\n",
       keyRefused("services.web", "${secret.s}", "${secret.s}")},
      {"a service's name", "services:\n  ${cfg.v}:\n    image: nginx:1\n",
       keyRefused("services", "${cfg.v}", "${cfg.v}")},
      {"a top-level key", web + "${instance.id}: {}\n", keyRefused("", "${instance.id}", "${instance.id}")},
      {"a key of a long mount", web + "    volumes:\n      - type: volume\n        ${cfg.v}: /d\n",
       keyRefused("services.web.volumes[0]", "${cfg.v}", "${cfg.v}")},
      {"a logging option", web + "    logging:\n      options:\n        ${cfg.v}: y\n",
       keyRefused("services.web.logging.options", "${cfg.v}", "${cfg.v}")},
      {"the keys of a service named labels", "services:\n  labels:\n    image: nginx:1\n    ${cfg.k}: true\n",
       keyRefused("services.labels", "${cfg.k}", "${cfg.k}")},
      {"a key below a label", web + "    labels:\n      a:\n        ${cfg.v}: 1\n",
       keyRefused("services.web.labels.a", "${cfg.v}", "${cfg.v}")},
      {"the names of data",
       web + "    environment:\n      ${cfg.v}: 1\n    labels:\n      ${cfg.v}: 1\n    sysctls:\n"
             "      net.${cfg.v}: 1\n    extra_hosts:\n      ${cfg.v}: 10.0.0.1\n    deploy:\n      labels:\n"
             "        ${cfg.v}: 1\nvolumes:\n  data:\n    labels:\n      ${cfg.v}: 1\nnetworks:\n  n:\n    labels:\n"
             "      ${cfg.v}: 1\n",
       ""},
      // compose reads a key as written: "${X}" there is no variable, and
      // nothing fills it.
      {"compose's own spelling", web + "    x-a:\n      \"${X}\": 1\n", ""},
      // compose reads nothing of a top-level "x-*" mapping but what an alias
      // places elsewhere, which is checked there.
      {"a top-level extension's key", web + "x-meta:\n  a:\n    ${cfg.k}: true\n", ""},
      {"a top-level extension's key aliased as data",
       "x-env: &env\n  ${cfg.v}: 1\n" + web + "    environment: *env\n    labels: *env\n", ""},
      {"a top-level extension's key aliased into a service",
       "x-svc: &svc\n  image: nginx:1\n  ${cfg.k}: true\nservices:\n  web: *svc\n",
       keyRefused("services.web", "${cfg.k}", "${cfg.k}")},
      {"a top-level extension's key aliased into logging options",
       "x-opts: &opts\n  ${cfg.v}: y\n" + web + "    logging:\n      options: *opts\n",
       keyRefused("services.web.logging.options", "${cfg.v}", "${cfg.v}")},
  };
  const std::map<std::string, std::string> config = {{"k", "privileged"}, {"v", "x"}};
  const std::map<std::string, std::string> secrets = {{"s", "privileged"}};
  const std::map<std::string, std::string> named = {{"instance.id", "i1"}};
  const EnvValues variables;
  const BodyValues values{config, secrets, named, variables};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = ReadComposeBody(row.body);
    ASSERT_TRUE(tree) << tree.error().message();
    for (bool pinned : {true, false}) {
      auto got = CheckPlaceholderSpots(*tree, values, pinned);
      EXPECT_EQ(got ? std::string() : got.error().message(), row.want) << (pinned ? "pinned" : "unpinned");
    }
  }
  // The render refuses it before it places the value, which the pinned
  // template's own checks would then have read as a key of its own.
  EXPECT_EQ(rendered(web + "    ${cfg.k}: true\n", /*pinned=*/true),
            keyRefused("services.web", "${cfg.k}", "${cfg.k}"));
}

// A template that pins its images names each one itself: no value of the
// instance chooses the image, neither through a placeholder nor through a
// variable compose fills in from the env file.
TEST(ComposePlaceholderSpotsTest, NoValueChoosesAPinnedTemplatesImage) {
  auto image = [](const std::string& ref) { return "services:\n  web:\n    image: \"" + ref + "\"\n"; };
  auto byPlaceholder = [](const std::string& placeholder) {
    return "compose body: services.web.image: a value would choose the image through " + placeholder +
           " — a template that pins its images names each one itself";
  };
  // What a value of the env file would do depends on where the reference's
  // own digest stands.
  const std::string byVariable = "compose body: services.web.image holds a \"$\" that compose would fill in";
  const std::string choosesTheImage = byVariable + ", so a value of the env file would choose the image — name the "
                                                   "image itself";
  const std::string digestInVariable =
      byVariable + ", and the digest stands inside a variable: a value of the env file would replace it, and so "
                   "choose the image — name the image itself, with its digest outside any variable";
  const std::string onlyTheTag = byVariable + ", so a value of the env file would change only the tag, which the "
                                              "digest after it overrides — write the tag out";
  const std::string whereFrom = byVariable + ", so a value of the env file would choose the registry or repository "
                                             "the image comes from (the digest after it fixes only its content) — "
                                             "name the image itself";
  const std::string digest = kSpotsDigest;
  const SpotRow rows[] = {
      {"the digest", image("nginx@${cfg.digest}"), byPlaceholder("${cfg.digest}")},
      {"the repository before a fixed digest", image("${cfg.repo}@" + std::string(kSpotsDigest)),
       byPlaceholder("${cfg.repo}")},
      {"the tag", image("nginx:${cfg.tag}"), byPlaceholder("${cfg.tag}")},
      {"the digest from the env file", image("nginx@${D}"), digestInVariable},
      {"the digest's hex from the env file", image("nginx@sha256:$H"), digestInVariable},
      {"a digest inside the tag's default", image("nginx:${T:-1@" + digest + "}"), digestInVariable},
      {"a fixed digest after a digest in a default", image("nginx:${T:-1@" + digest + "}@" + digest), onlyTheTag},
      {"a tag from the env file before a fixed digest", image("nginx:${TAG:-1}@" + digest), onlyTheTag},
      {"an unbraced tag variable before a fixed digest", image("nginx:$TAG@" + digest), onlyTheTag},
      {"a tag after a registry's port", image("localhost:5000/app:${TAG}@" + digest), onlyTheTag},
      {"a nameless digest after a tag variable", image("nginx:${TAG}@"), choosesTheImage},
      {"the repository from the env file", image("$R@" + digest), whereFrom},
      {"a registry's port from the env file", image("localhost:${PORT}/app@" + digest), whereFrom},
      {"a reference the template names", image("nginx:1"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rendered(row.body, /*pinned=*/true), row.want);
  }
  // A template that may use unpinned images chooses none of them either way.
  EXPECT_EQ(rendered(image("nginx@${cfg.digest}"), /*pinned=*/false), "");
}

}  // namespace
}  // namespace tessal::compose
