#include "agent/internal/runtime/compose/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/internal/runtime/compose/policy.h"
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
    if (auto it = values.find(std::string(key)); it != values.end()) return it->second;
    return std::string(key) + "-value";
  }
  Status DropTemplateSecrets(std::stop_token, std::string_view) override { return {}; }
  std::vector<std::string> asked;
  std::map<std::string, std::string> values;  // handed out for these keys instead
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

// The values YAML, compose or a shell would read as something else.
const std::vector<std::string>& oddValues() {
  static const std::vector<std::string> values = {
      "#x", "&a", "!b", "*c", "@d", "%e", "pa #ss ", " lead", "trail ", "|", ">", "a\\b", "\\\\", "a\", \"b",
      "pa\"ss", "\n", "Xy7$kLm9!", "${HOME}", "0x1F", "1e3", "it's", "k: v", "[x]", "{y}", "a\r\nb\u2028c\ufeff",
      "${cfg.v}"};
  return values;
}

// What compose makes of a string of its file where it fills in variables.
std::string composeReads(std::string text) {
  for (size_t at = text.find("$$"); at != std::string::npos; at = text.find("$$", at + 1)) text.erase(at, 1);
  return text;
}

// Each value, as a configuration value and as a secret, in unquoted, double-
// and single-quoted placeholders, in a pinned template and one that may use
// unpinned images, comes out of the render as a string that compose reads
// as exactly the value: in the environment, a label's value and key, the
// command and the entrypoint. (On the engine: tests/integration/compose_driver_test.cpp.)
// A key of line breaks alone compose refuses, and so does the policy.
TEST(ComposeRenderTest, EveryValueComesOutAsItselfWhateverItsPlaceholdersQuoting) {
  const std::pair<const char*, std::string> quotings[] = {{"unquoted", "{}"}, {"double", "\"{}\""}, {"single", "'{}'"}};
  for (const auto& value : oddValues()) {
    for (const auto& [quoting, form] : quotings) {
      for (const bool secret : {false, true}) {
        for (const bool unpinned : {false, true}) {
          SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(value) << " " << quoting
                                            << (secret ? " secret" : " configuration value")
                                            << (unpinned ? " unpinned" : " pinned"));
          const std::string p = fmt::format(fmt::runtime(form), secret ? "${secret.v}" : "${cfg.v}");
          const bool key = value != "\n";
          Spec spec;
          spec.composeBody = "services:\n  web:\n    image: nginx:1\n    environment:\n      E: " + p +
                             "\n    labels:\n      l: " + p + "\n" + (key ? "      " + p + ": x\n" : "") +
                             "    command:\n      - echo\n      - " + p + "\n    entrypoint:\n      - echo\n      - " +
                             p + "\n";
          spec.imageDigests = {{"nginx:1", kDigest}};
          spec.allowUnpinnedImages = unpinned;
          Secrets secrets;
          if (secret) {
            spec.secretsSchema = {{.key = "v"}};
            secrets.values["v"] = value;
          } else {
            spec.config = {{"v", value}};
          }
          auto tree = renderBody({}, spec, "i1", &secrets, {});
          ASSERT_TRUE(tree) << tree.error().message();
          const auto& web = tree->tree["services"]["web"];
          ASSERT_TRUE(web["environment"]["E"].is_string()) << web.dump();
          EXPECT_EQ(composeReads(web["environment"]["E"]), value);
          EXPECT_EQ(composeReads(web["labels"]["l"]), value);
          EXPECT_EQ(web["labels"].size(), value == "l" || !key ? 1u : 2u);
          if (key) EXPECT_EQ(web["labels"].value(value, "-"), "x");  // keys are read as written
          ASSERT_EQ(web["command"].size(), 2u);
          EXPECT_EQ(composeReads(web["command"][1]), value);
          ASSERT_EQ(web["entrypoint"].size(), 2u);
          EXPECT_EQ(composeReads(web["entrypoint"][1]), value);
        }
      }
    }
  }
}

// Unquoted inside "[...]" and "{...}", where YAML would read "${" as
// structure, a placeholder is still one scalar of exactly the value.
TEST(ComposeRenderTest, PlaceholdersInFlowCollectionsNeedNoQuotes) {
  for (const auto& value : oddValues()) {
    SCOPED_TRACE(::testing::PrintToString(value));
    const bool key = value != "\n";  // compose refuses a key of line breaks alone
    Spec spec;
    spec.composeBody = fmt::format(
        "services:\n  web: {{image: nginx:1, environment: {{E: ${{cfg.v}}}}, labels: {{l: ${{cfg.v}}{}}},\n"
        "    command: [echo, ${{cfg.v}}, ${{cfg.w}}], entrypoint: [echo, ${{cfg.v}}], ports: [\"${{cfg.w}}:80\"]}}\n",
        key ? ", ${cfg.v}: x" : "");
    spec.imageDigests = {{"nginx:1", kDigest}};
    spec.config = {{"v", value}, {"w", "8080"}};
    auto tree = renderBody({}, spec, "i1", nullptr, {});
    ASSERT_TRUE(tree) << tree.error().message();
    const auto& web = tree->tree["services"]["web"];
    EXPECT_EQ(composeReads(web["environment"]["E"]), value);
    EXPECT_EQ(composeReads(web["labels"]["l"]), value);
    if (key) EXPECT_EQ(web["labels"].value(value, "-"), "x");
    ASSERT_EQ(web["command"].size(), 3u) << web.dump();
    EXPECT_EQ(composeReads(web["command"][1]), value);
    EXPECT_EQ(web["command"][2], "8080");
    EXPECT_EQ(composeReads(web["entrypoint"][1]), value);
    EXPECT_EQ(web["ports"][0], "8080:80");
  }
  // The same placeholder twice as a key is still a repeated key.
  Spec twice;
  twice.composeBody = "services:\n  web: {image: nginx:1, labels: {${cfg.v}: a, ${cfg.v}: b}}\n";
  twice.imageDigests = {{"nginx:1", kDigest}};
  twice.config = {{"v", "k"}};
  EXPECT_FALSE(renderBody({}, twice, "i1", nullptr, {}));
}

// docker-py splits a command written as one text as a POSIX shell would:
// the value goes in quoted for the quotes the template has open there.
TEST(ComposeRenderTest, ValuesInACommandWrittenAsOneTextAreQuotedForItsSplit) {
  struct Row {
    std::string command;
    std::string value;
    std::string want;  // the command as written
  };
  const Row rows[] = {
      {"echo ${cfg.v}", "a'b c", R"(echo 'a'\''b c')"},
      {"echo ${cfg.v}", "", "echo ''"},
      {"echo --pw=${cfg.v}x", "$1 \\", "echo --pw='$$1 \\'x"},
      {R"(echo "x ${cfg.v}")", "a\"b\\c'd", R"(echo "x a\"b\\c'd")"},
      {"app --greeting='hi ${cfg.v}'", "it's", R"(app --greeting='hi it'\''s')"},
      {R"(echo 'a"' ${cfg.v} "b'" \" ${cfg.v})", "\"", R"(echo 'a"' '"' "b'" \" '"')"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    for (const char* key : {"command", "entrypoint"}) {
      Spec spec;
      spec.composeBody = fmt::format("services:\n  web:\n    image: nginx:1\n    {}: {}\n", key,
                                     nlohmann::json(row.command).dump());
      spec.config = {{"v", row.value}};
      spec.imageDigests = {{"nginx:1", kDigest}};
      auto tree = renderBody({}, spec, "i1", nullptr, {});
      ASSERT_TRUE(tree) << tree.error().message();
      EXPECT_EQ(tree->tree["services"]["web"][key], row.want);
    }
  }
}

// A value that cannot go in unchanged fails the render with its key, never
// the value, and what to do.
TEST(ComposeRenderTest, AValueThatCannotGoInUnchangedIsRefusedByItsKey) {
  struct Row {
    const char* name;
    std::string serviceLines;  // under service "web", with ${P} for the placeholder
    std::string value;
    std::string want;  // after "cfg.v: " or "secret.v: "
  };
  const std::string nul("a\0b", 3);
  const std::string nulRefused =
      "the value holds a NUL byte, which no compose file, environment or argument carries — remove it";
  const std::string envName =
      "the value names an environment variable, which its \"=\" would split — give a value without \"=\"";
  const std::string entryName =
      "the value stands before the \"=\" of a \"NAME=value\" entry, which its own \"=\" would move — give a value "
      "without \"=\", or write the entries as a mapping";
  const std::string inBraces =
      "its placeholder stands inside compose's \"${...}\", which would read the value as its own syntax — place it "
      "outside";
  const std::string afterDollar =
      "its placeholder follows a lone \"$\", which compose would read with the value as a variable — write \"$$\" "
      "for a literal \"$\"";
  const std::string afterName =
      "its placeholder follows a \"$NAME\" without braces, whose name the value would lengthen — write \"${NAME}\"";
  auto separator = [](std::string_view s) {
    return fmt::format("the value holds \"{}\", by which compose splits this short form into its fields — give a "
                       "value without it, or write the entry in its long form",
                       s);
  };
  const std::string dotDot =
      "its value makes \"..\" a part of a path in the container, which would move the mount out of the folder the "
      "template names — give a value without a \"..\" part";
  const std::string sameEntry =
      "its value makes an entry's name the same as another's in the list, and compose keeps only one — give a value "
      "that differs, or write the entries as a mapping";
  const Row rows[] = {
      {"a NUL byte", "    environment: {A: \"${P}\"}\n", nul, nulRefused},
      {"a NUL byte in a key", "    labels: {\"${P}\": x}\n", nul, nulRefused},
      {"not UTF-8", "    labels: {a: \"x${P}\"}\n", "pa\xffss",
       "the value is not UTF-8 text, which a compose file cannot carry — give it as UTF-8"},
      {"\"=\" in an environment variable's name", "    environment: {\"${P}\": 1}\n", "A=B", envName},
      {"white space in an environment variable's name", "    environment: {\"X_${P}\": 1}\n", "a\u3000b",
       "the value names an environment variable, where compose refuses white space — give a value without it"},
      {"\"=\" in an environment entry's name", "    environment: [\"${P}=1\"]\n", "A=B", entryName},
      {"\"=\" in a label entry's name", "    labels: [\"x.${P}=1\"]\n", "a=b", entryName},
      {"\"=\" in a sysctl entry's name", "    sysctls: [\"net.${P}=1\"]\n", "a=b", entryName},
      {"a key the same as another", "    labels: {\"${P}\": x, b: y}\n", "b",
       "its value makes a key the same as another beside it — give a value that differs from the other keys there"},
      {"right after a backslash in a command", "    command: \"echo \\\\${P}\"\n", "x",
       "its placeholder follows a \"\\\" in a command written as one text — write the command as a list"},
      {"the kind of a health check", "    healthcheck: {test: [\"${P}\", \"echo x; id\"]}\n", "CMD-SHELL",
       "its placeholder stands where a health check's test says how it runs — write \"CMD\", \"CMD-SHELL\" or "
       "\"NONE\" there"},
      // compose's own "$" syntax around the placeholder would read the value.
      {"inside a default", "    environment: {A: \"${UNSET_X:-${P}}\"}\n", "a}b", inBraces},
      {"inside a braced name", "    labels: {a: \"x${A${P}}\"}\n", "B", inBraces},
      {"after a lone \"$\"", "    environment: {A: \"x$${P}\"}\n", "HOSTNAME", afterDollar},
      {"after a lone \"$\" past \"$$\"", "    command: [echo, \"$$$${P}\"]\n", "HOSTNAME", afterDollar},
      {"after an unbraced name", "    environment: {A: \"$X${P}\"}\n", "abc", afterName},
      {"after an unbraced name in an extension", "    x-note: \"$X${P}\"\n", "abc", afterName},
      // docker-compose 1.29 reads these as letters of a name, as Python matches [a-z] without regard to case.
      {"after a name that goes on with a long s", "    environment: {A: \"$A\u017F${P}\"}\n", "bc", afterName},
      {"after a name begun with a dotless i", "    environment: {A: \"$\u0131${P}\"}\n", "bc", afterName},
      {"after a name begun with a Kelvin sign", "    labels: {a: \"$\u212A${P}\"}\n", "bc", afterName},
      {"after a name with a dotted capital I", "    command: [echo, \"x$A\u0130${P}\"]\n", "bc", afterName},
      // A short form compose splits by its separators.
      {"\":\" in a volume", "    volumes: [\"data:/srv/${P}\"]\n", "site:ro", separator(":")},
      {"\",\" in a volume's mode", "    volumes: [\"data:/srv:${P}\"]\n", "ro,nocopy", separator(",")},
      {"\":\" in a tmpfs", "    tmpfs: /t${P}\n", "x:exec", separator(":")},
      {"\"/\" in a port", "    ports: [\"8080:${P}\"]\n", "80/udp", separator("/")},
      {"\"-\" in a port", "    ports: [\"${P}:80\"]\n", "1-9", separator("-")},
      {"\":\" in an extra host's name", "    extra_hosts: [\"${P}:10.0.0.1\"]\n", "db:x", separator(":")},
      {"\":\" in an extra host's name as a key", "    extra_hosts: {\"${P}\": 10.0.0.1}\n", "db:x", separator(":")},
      {"\":\" in a device", "    devices: [\"/dev/null:/dev/${P}\"]\n", "x:rwm", separator(":")},
      // A ".." the value makes moves a mount up out of the template's folder.
      {"\"..\" in a volume's container path", "    volumes: [\"data:/srv/${P}\"]\n", "../etc", dotDot},
      {"\"..\" after the template's part", "    volumes: [\"data:/srv/.${P}:ro\"]\n", ".", dotDot},
      {"\"..\" in a tmpfs path", "    tmpfs: [\"/srv/${P}:size=1m\"]\n", "..", dotDot},
      {"\"..\" in a long volume's target", "    volumes: [{type: volume, source: data, target: \"/srv/${P}\"}]\n",
       "x/../../etc", dotDot},
      {"\"=\" in an extra host", "    extra_hosts: [\"d${P}:10.0.0.1\"]\n", "b=x", separator("=")},
      // A list of entries keeps one of a name.
      {"an environment entry named as another", "    environment: [\"${P}=u\", \"MODE=prod\"]\n", "MODE", sameEntry},
      {"a label entry named as a later one", "    labels: [\"a=1\", \"${P}=2\"]\n", "a", sameEntry},
      // Keys compose or the file's readers refuse.
      {"an empty key", "    labels: {\"${P}\": x}\n", "",
       "its value makes a key empty, which compose refuses — give a value that is not empty"},
      {"an environment entry with an empty name", "    environment: [\"${P}=x\"]\n", "",
       "its value makes an entry's name empty, which compose refuses — give a value that is not empty"},
      {"a key longer than YAML readers take", "    labels: {\"a${P}\": x}\n", std::string(1022, 'k'),
       "its value makes a key longer than the 1024 characters YAML readers take — give a shorter value"},
      // YAML would read "\" and the placeholder's first character as an escape.
      {"after a YAML escape", "    environment: {A: \"\\${P}\"}\n", "x",
       "its placeholder follows a \"\\\" in a double-quoted text, where YAML reads an escape — write \"\\\\\" for a "
       "backslash, or quote the text with single quotes"},
  };
  for (const auto& row : rows) {
    for (const bool secret : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", row.name, secret ? " (secret)" : ""));
      std::string lines = row.serviceLines;
      lines.replace(lines.find("${P}"), 4, secret ? "${secret.v}" : "${cfg.v}");
      Spec spec;
      spec.composeBody = "services:\n  web:\n    image: nginx:1\n" + lines;
      spec.imageDigests = {{"nginx:1", kDigest}};
      Secrets secrets;
      if (secret) {
        spec.secretsSchema = {{.key = "v"}};
        secrets.values["v"] = row.value;
      } else {
        spec.config = {{"v", row.value}};
      }
      auto got = renderBody({}, spec, "i1", &secrets, {});
      if (got) {
        ADD_FAILURE() << "rendered";
        continue;
      }
      EXPECT_EQ(got.error().message(), (secret ? "secret.v: " : "cfg.v: ") + row.want);
    }
  }
  // Such values where they can go in unchanged.
  Spec fine;
  fine.composeBody = "services:\n  web:\n    image: nginx:1\n    environment: [\"A=${cfg.a}\"]\n"
                     "    labels: {\"${cfg.a}\": x, \"${cfg.s}\": y}\n    command: [echo, \"${cfg.b}\"]\n"
                     "    extra_hosts: [\"db:${cfg.ip}\"]\n    volumes: [\"data:/srv/${cfg.d}\"]\n"
                     "volumes: {data: {}}\n";
  fine.config = {{"a", "A=B"}, {"s", "a\u3000b"}, {"b", "\\"}, {"ip", "fd00::1"}, {"d", "a..b/..c"}};
  fine.imageDigests = {{"nginx:1", kDigest}};
  auto got = renderBody({}, fine, "i1", nullptr, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->tree["services"]["web"]["environment"][0], "A=A=B");
  EXPECT_EQ(got->tree["services"]["web"]["labels"], nlohmann::json({{"A=B", "x"}, {"a\u3000b", "y"}}));
  EXPECT_EQ(got->tree["services"]["web"]["extra_hosts"][0], "db:fd00::1");
  EXPECT_EQ(got->tree["services"]["web"]["volumes"][0], "data:/srv/a..b/..c");
}

// Values go in where compose hands them on unchanged: "$" doubled in every
// section the policy reads as compose's, next to "$" forms that end before
// the placeholder, quoted for the quotes the env file's values open in a
// command written as one text.
TEST(ComposeRenderTest, ValuesGoInAsComposeHandsThemOn) {
  struct Row {
    const char* name;
    std::string lines;  // after the service "web" and its image
    std::string value;  // of ${cfg.v}
    std::string at;     // a JSON pointer into the rendered tree
    std::string want;
    bool pinned = true;
    EnvValues variables = {};
  };
  const Row rows[] = {
      {"a top-level extension of a pinned template", "x-meta: {a: \"${cfg.v}\"}\n", "a$PATH", "/x-meta/a",
       "a$$PATH"},
      {"the extension of a template that may use unpinned images", "x-tessal-data: \"${cfg.v}\"\n", "a$b",
       "/x-tessal-data", "a$$b", false},
      {"a service's extension", "    x-note: \"${cfg.v}\"\n", "a$b", "/services/web/x-note", "a$$b"},
      {"after a braced name", "    environment: {A: \"${X}${cfg.v}\"}\n", "abc", "/services/web/environment/A",
       "${X}abc", false, {{"X", "x"}}},
      {"after \"$$\" and a name", "    environment: {A: \"$$X${cfg.v}\"}\n", "abc", "/services/web/environment/A",
       "$$Xabc"},
      {"after a default", "    environment: {A: \"${X:-a}${cfg.v}\"}\n", "$", "/services/web/environment/A",
       "${X:-a}$$", false, {{"X", "x"}}},
      {"a key after a lone \"$\" (compose reads keys as written)", "    labels: {\"x$${cfg.v}\": y}\n", "abc",
       "/services/web/labels/x$abc", "y"},
      {"an argument after CMD", "    healthcheck: {test: [CMD, echo, \"${cfg.v}\"]}\n", "x; id",
       "/services/web/healthcheck/test/2", "x; id"},
      {"an argument of the shell after its line", "    healthcheck: {test: [CMD-SHELL, \"echo $$0\", \"${cfg.v}\"]}\n",
       "x; id", "/services/web/healthcheck/test/2", "x; id"},
      // The word that stands for a placeholder while the body is read, right before one.
      {"the stand-in word before a placeholder", "    environment: {A: \"qslph${cfg.v}\"}\n", "x",
       "/services/web/environment/A", "qslphx"},
      // YAML's escapes spell it where the text does not hold it: it is text all the same.
      {"the stand-in word spelled with an escape", "    environment: {A: \"qslp\\x680z\", B: \"${cfg.v}\"}\n", "x",
       "/services/web/environment/A", "qslph0z"},
      {"the stand-in word joined over a line break", "    environment: {A: \"qslp\\\n      h0z\", B: \"${cfg.v}\"}\n",
       "x", "/services/web/environment/A", "qslph0z"},
      {"the stand-in word spelled past a longer one", "    environment: {A: \"qslph qslp\\x68q0z\", B: \"${cfg.v}\"}\n",
       "x", "/services/web/environment/A", "qslph qslphq0z"},
      {"the stand-in word spelled right before a placeholder", "    environment: {A: \"qslp\\x68${cfg.v}\"}\n", "x",
       "/services/web/environment/A", "qslphx"},
      {"a quote the env file opens before the placeholder", "    command: \"echo ${Q}${cfg.v}${Q}\"\n", "a b",
       "/services/web/command", "echo ${Q}a b${Q}", true, {{"Q", "'"}}},
      {"a quote only the default holds, unused", "    command: \"echo ${Q-'}${cfg.v}\"\n", "a b",
       "/services/web/command", "echo ${Q-'}'a b'", true, {{"Q", ""}}},
      // Each aliased copy counts what it writes: nothing here.
      {"an anchor used many times", "    x-a: &a [\"${cfg.v}\", \"${cfg.v}\", \"${cfg.v}\", \"${cfg.v}\"]\n"
       "    x-b: &b [*a, *a, *a, *a, *a, *a, *a, *a]\n    x-c: [*b, *b, *b, *b, *b, *b, *b, *b]\n", "",
       "/services/web/x-c/7/7/3", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Spec spec;
    spec.composeBody = "services:\n  web:\n    image: nginx:1\n" + row.lines;
    spec.config = {{"v", row.value}};
    spec.imageDigests = {{"nginx:1", kDigest}};
    spec.allowUnpinnedImages = !row.pinned;
    auto tree = renderBody({}, spec, "i1", nullptr, row.variables);
    if (!tree) {
      ADD_FAILURE() << tree.error().message();
      continue;
    }
    EXPECT_EQ(tree->tree.value(nlohmann::json::json_pointer(row.at), "-"), row.want);
  }
}

// The agent's environment variables a body names go into the tree as
// configuration values do; an unset one is refused by its name.
TEST(ComposeRenderTest, EnvironmentVariablesGoIntoTheTreeAsConfigurationValuesDo) {
  Spec spec;
  spec.composeBody = "services:\n  web:\n    image: nginx:1\n    environment:\n      A: ${env.E}\n"
                     "      B: \"${instance.id}\"\n    command: \"echo ${env.E}\"\n";
  spec.bodyValues = {{"env.E", "x\n    privileged: true\n$HOME"}, {"instance.id", "i1"}};
  spec.imageDigests = {{"nginx:1", kDigest}};
  auto tree = renderBody({}, spec, "i1", nullptr, {});
  ASSERT_TRUE(tree) << tree.error().message();
  const nlohmann::json want = {{"image", std::string("nginx:1@") + kDigest},
                               {"environment", {{"A", "x\n    privileged: true\n$$HOME"}, {"B", "i1"}}},
                               {"command", "echo 'x\n    privileged: true\n$$HOME'"}};
  EXPECT_EQ(tree->tree["services"]["web"], want);

  spec.bodyValues.erase("env.E");
  tree = renderBody({}, spec, "i1", nullptr, {});
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(), "unsubstituted placeholder: ${env.E}");
}

// A refusal that comes after the values were placed shows each value as its
// placeholder: the instance's error goes to the cloud.
TEST(ComposeRenderTest, RefusalsAfterPlacingNameThePlaceholderNeverTheValue) {
  struct Row {
    const char* name;
    std::string lines;  // after the service "web" and its image
    std::string want;
    std::string value = "tessal.s3cr3t-token-xyz";  // of ${cfg.k}
  };
  const Row rows[] = {
      {"a security option", "    security_opt: [\"label=user:${secret.s}\"]\n",
       "compose body: services.web.security_opt[0] \"label=user:${secret.s}\" is not allowed"},
      {"a reserved label", "    labels: [\"${cfg.k}=x\"]\n",
       "compose body: services.web.labels[0]: label \"${cfg.k}\" is reserved"},
      {"a volume's target", "    volumes: [\"data:${cfg.k}\"]\nvolumes: {data: {}}\n",
       "compose body: services.web.volumes[0] target \"${cfg.k}\" is not an absolute path"},
      {"a key a value made", "    labels: {\"x${cfg.k}\": y}\n    cap_add: [ALL]\n",
       "compose body: services.web: key \"cap_add\" is not allowed"},
      {"a reserved key a value made", "    labels: {\"${cfg.k}\": y}\n",
       "compose body: services.web.labels.${cfg.k}: label \"${cfg.k}\" is reserved (tessal.*, com.docker.compose.*)"},
      // A value that reads as the refusal's own words leaves them as they are.
      {"a value that reads as the key refused", "    environment: {V: \"${cfg.k}\"}\n    volumes: [\"/srv:/srv\"]\n",
       "compose body: services.web.volumes[0] host bind mounts are forbidden — use a named volume", "volumes"},
      {"a value that the explanation names", "    tmpfs: [\"/t:${cfg.k}\"]\n",
       "compose body: services.web.tmpfs[0]: tmpfs option \"${cfg.k}\" is not allowed (\"dev\" and \"suid\" would",
       "dev"},
      {"a value elsewhere that reads as one the refusal lists", "    x-a: \"${cfg.k}\"\n    restart: sometimes\n",
       "compose body: services.web.restart must be \"no\", \"always\", \"unless-stopped\"", "always"},
      // A short value is hidden where it stands apart, not inside the message's words.
      {"a short value", "    labels: [\"tessal.${cfg.k}=x\"]\n",
       "compose body: services.web.labels[0]: label \"tessal.${cfg.k}\" is reserved (tessal.*, com.docker.compose.*)",
       "a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Spec spec;
    spec.composeBody = "services:\n  web:\n    image: nginx:1\n" + row.lines;
    spec.config = {{"k", row.value}};
    spec.secretsSchema = {{.key = "s"}};
    spec.allowUnpinnedImages = true;
    Secrets secrets;
    secrets.values["s"] = "s3cr3t-token-xyz";
    auto got = renderBody({}, spec, "i1", &secrets, {});
    if (got) {
      ADD_FAILURE() << "rendered";
      continue;
    }
    EXPECT_THAT(got.error().message(), ::testing::StartsWith(row.want));
    EXPECT_THAT(got.error().message(), ::testing::Not(::testing::HasSubstr("s3cr3t")));
  }
}

// compose's own errors reach the instance's error too, where each value
// placed shows as its placeholder and compose's own words stay readable: a
// value of a few characters is hidden only where it stands apart from a
// word, and one without a letter or digit only where it is all a pair of
// quotes holds.
TEST(ComposeRenderTest, ComposesOwnMessagesShowPlaceholdersInTheirOwnWords) {
  Spec spec;
  spec.composeBody = "services:\n  web:\n    image: nginx:1\n    environment: {G: \"${cfg.greeting}\", "
                     "R: \"${cfg.retries}\", C: \"${cfg.colon}\", Q: \"${cfg.quote}\", S: \"${cfg.secret}\"}\n";
  spec.config = {{"greeting", " "}, {"retries", "x"}, {"colon", ":"}, {"quote", "\""}, {"secret", "s3cr3t"}};
  spec.imageDigests = {{"nginx:1", kDigest}};
  auto rendered = renderBody({}, spec, "i1", nullptr, {});
  ASSERT_TRUE(rendered) << rendered.error().message();
  const std::pair<std::string, std::string> rows[] = {
      {"to appropriate type: \"x\" is not a valid integer",
       "to appropriate type: \"${cfg.retries}\" is not a valid integer"},
      {"invalid value ' ' for G: max 2", "invalid value '${cfg.greeting}' for G: max 2"},
      {"port \":\" (a, b) must be a number", "port \"${cfg.colon}\" (a, b) must be a number"},
      {"invalid name '\"', \"\\\"\"", "invalid name '${cfg.quote}', \"${cfg.quote}\""},
      {"token s3cr3ts, apart: x, and y", "token ${cfg.secret}s, apart: ${cfg.retries}, and y"},
  };
  for (const auto& [message, want] : rows) EXPECT_EQ(rendered->placed.hideEverywhere(message), want);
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
  EXPECT_EQ(tree->tree, nlohmann::json::parse(R"({"services": {"web": {"image": "nginx:1@)" + std::string(kDigest) +
                                         R"(", "environment": {"A": "$${secret.pw}", "P": "pw-value"}}}})"));
  EXPECT_THAT(secrets.asked, ElementsAre("i1/pw"));

  struct Row {
    const char* name;
    std::function<void(Spec&)> change;
    bool wired;
    std::string want;
  };
  static constexpr const char* kEmptyEntryName = "services:\n  web:\n    image: nginx:1\n    environment: [\"=x\"]\n";
  static constexpr const char* kValueLast = "services:\n  web:\n    image: nginx:1\n    environment:\n      A: ${cfg.a}\n";
  const Row rows[] = {
      {"no provider", [](Spec&) {}, false, "secrets provider not wired"},
      {"secret fails", [](Spec& s) { s.secretsSchema = {{.key = "broken"}}; }, true,
       "secret broken: store is closed"},
      {"configuration value missing", [](Spec& s) { s.config.clear(); }, true,
       "unsubstituted placeholder: ${cfg.a}"},
      // Pinned by the reference the template wrote, before a value could add a digest.
      {"a value never chooses the image", [](Spec& s) {
         s.composeBody = "services:\n  web:\n    image: \"nginx:${cfg.a}\"\n";
         s.config["a"] = "1@sha256:" + std::string(64, '9');
         s.imageDigests["nginx:1"] = kDigest;
       },
       true,
       "compose body: services.web.image: a value would choose the image through ${cfg.a} — a template that pins its "
       "images names each one itself"},
      {"policy applies to unpinned templates", [](Spec& s) {
         s.allowUnpinnedImages = true;
         s.composeBody += "    privileged: true\n";
       },
       true, "compose body: services.web: key \"privileged\" is not allowed — it defeats the container's confinement"},
      // A value is data in the tree that was read: it adds no document and no key.
      {"a value that would open a second document", [](Spec& s) {
         s.allowUnpinnedImages = true;
         s.composeBody = kValueLast;
         s.config["a"] = "x\n---\nservices:\n  web:\n    image: x\n    privileged: true";
       },
       true, ""},
      {"a value that would add a key", [](Spec& s) {
         s.allowUnpinnedImages = true;
         s.composeBody = kValueLast;
         s.config["a"] = "x\n    network_mode: host";
       },
       true, ""},
      {"pinned templates skip the policy", [](Spec& s) { s.composeBody += "    privileged: true\n"; }, true, ""},
      // As a mapping's key, an entry's name is never empty.
      {"an environment entry without a name", [](Spec& s) { s.composeBody = kEmptyEntryName; }, true,
       "compose body: services.web.environment[0] has an empty name"},
      {"a label entry without a name, unpinned", [](Spec& s) {
         s.composeBody = "services:\n  web:\n    image: nginx:1\n    labels: [\"a=b\", \"\"]\n";
         s.allowUnpinnedImages = true;
       },
       true, "compose body: services.web.labels[1] has an empty name"},
      {"a label key a value makes of line breaks, pinned", [](Spec& s) {
         s.composeBody = "services:\n  web:\n    image: nginx:1\n    labels: {\"${cfg.a}\": x}\n";
         s.config["a"] = "\n";
       },
       true, "compose body: services.web.labels holds a key made only of line breaks, which compose refuses"},
      {"pinned templates are read as one document", [](Spec& s) { s.composeBody += "---\nx: 1\n"; }, true,
       "compose body: more than one YAML document"},
      // compose versions read the default apart, and one splits the value.
      {"a default holding a \"$\" before a value in a pinned template's command", [](Spec& s) {
         s.composeBody = "services:\n  web:\n    image: nginx:1\n    command: \"echo ${A:-${Q}${cfg.a}}\"\n";
         s.config["a"] = "a b";
       },
       true,
       "compose body: services.web.command: the text after \"${A:-\" holds a \"$\", which compose versions read "
       "differently (leave \"$\" out of it)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Spec s = spec;
    row.change(s);
    auto got = renderBody({}, s, "i1", row.wired ? &secrets : nullptr, {});
    if (row.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      if (s.composeBody == kValueLast) {
        const nlohmann::json want = {{"image", std::string("nginx:1@") + kDigest},
                                     {"environment", {{"A", s.config["a"]}}}};
        EXPECT_EQ(got->tree["services"]["web"], want);
      }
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
  EXPECT_EQ(got->tree["services"]["web"]["image"], "nginx:1@sha256:ab\n    privileged: true");
  EXPECT_FALSE(got->tree["services"]["web"].contains("privileged"));
  odd.imageDigests["nginx:1"] = "sha256:${X:-ab}";
  got = renderBody({}, odd, "i1", &secrets, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "compose body: services.web.image holds a \"$\" that compose would fill in (write "
                                   "\"$$\" for a literal \"$\")");
}

// 2,000 uses of a configuration value of about 0.8 MiB, or of a 1 MiB secret.
// Refused before the copies are made: the peak stays far below the 1.6 GB
// or more that the copies would take. (Its time is measured in
// bench/compose_values_bench.cpp, not asserted here.)
TEST(ComposeRenderTest, ValuesNamedManyTimesAreRefusedBeforeTheyAreCopied) {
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
    Result<Rendered> got;
    auto cost = tt::costOf([&] { got = renderBody({}, spec, "i1", &secrets, {}); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "rendered compose body larger than 4194304 bytes");
    EXPECT_LT(cost.peakGrowthKiB, 64 * 1024);
  }
}

}  // namespace
}  // namespace tessal::compose
