#include "agent/internal/runtime/compose/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace tessal::compose {
namespace {

struct Row {
  const char* name;
  std::string body;
  std::string want;  // the whole error text; empty: accepted
};

// A service "web" with the given extra lines, and the given top-level tail.
std::string body(const std::string& serviceLines, const std::string& tail = "") {
  return "services:\n  web:\n    image: nginx\n" + serviceLines + tail;
}

TEST(ComposePolicyTest, Table) {
  const Row rows[] = {
      {"only a comment", "# nothing\n", "compose body: must be a non-empty YAML mapping"},
      {"empty mapping", "{}\n", "compose body: services is required and must be a mapping"},
      {"services empty", "services: {}\n", "compose body: services is required and must be a mapping"},
      {"services a list", "services: [a]\n", "compose body: services is required and must be a mapping"},
      {"not a mapping", "- a\n- b\n", "compose body: YAML parse error: yaml: document is not a mapping"},
      {"plain service", body(""), ""},
      {"x-tessal-data top level", body("", "x-tessal-data: {a: 1}\n"), ""},
      {"x-tessal-other top level", body("", "x-tessal-other: 1\n"),
       R"(compose body: forbidden extension "x-tessal-other" (only x-tessal-* allowed))"},
      {"unknown top level", body("", "configs: {}\n"), R"(compose body: forbidden top-level key "configs")"},
      {"x- service key", body("    x-anything: 1\n"), ""},
      {"ports", body("    ports: [\"80:80\"]\n"),
       "compose body: services.web.ports forbidden — host port mapping is owned by the device Caddy via the "
       "exposed service/port"},
      {"privileged", body("    privileged: true\n"), "compose body: services.web.privileged forbidden — defeats sandboxing"},
      {"unknown service key", body("    mem_reservation: 1g\n"), "compose body: services.web.mem_reservation unknown key"},
      {"service not a mapping", "services:\n  web: nginx\n", "compose body: services.web must be a mapping"},
      {"services in name order", "services:\n  b:\n    privileged: true\n  a:\n    mem_reservation: 1g\n",
       "compose body: services.a.mem_reservation unknown key"},
      {"bare volume", body("    volumes: [data:/d]\n", "volumes:\n  data:\n"), ""},
      {"volume with labels", body("    volumes: [\"data:/d:ro\"]\n", "volumes:\n  data: {labels: {a: b}}\n"), ""},
      {"external volume", body("", "volumes:\n  data: {external: true}\n"),
       R"(compose body: volume "data".external forbidden — external volumes can mount another instance's data)"},
      {"volume as text", body("", "volumes:\n  data: local\n"), R"(compose body: volume "data" definition must be a mapping)"},
      {"volume unknown key", body("", "volumes:\n  data: {size: 1}\n"), R"(compose body: volume "data" unknown key "size")"},
      {"volume extension", body("", "volumes:\n  data: {x-other: 1}\n"),
       R"(compose body: volume "data" forbidden extension "x-other" (only x-tessal-data allowed))"},
      {"network driver", body("", "networks:\n  n: {driver: macvlan}\n"),
       R"(compose body: network "n".driver forbidden — custom network drivers (e.g. macvlan) bypass bundle isolation)"},
      {"dot bind", body("    volumes: [\"./x:/x\"]\n"),
       "compose body: services.web.volumes[0] host bind mounts are forbidden — use a named volume declared under "
       "top-level volumes:"},
      {"home bind", body("    volumes: [\"~/.ssh:/x\"]\n"),
       "compose body: services.web.volumes[0] host bind mounts are forbidden — use a named volume declared under "
       "top-level volumes:"},
      {"container path only", body("    volumes: [/data]\n"),
       "compose body: services.web.volumes[0] host bind mounts are forbidden — use a named volume declared under "
       "top-level volumes:"},
      {"undeclared short", body("    volumes: [\"other:/d\"]\n", "volumes:\n  data:\n"),
       R"(compose body: services.web.volumes[0] references undeclared named volume "other")"},
      {"long bind", body("    volumes:\n      - {type: bind, source: /, target: /h}\n"),
       "compose body: services.web.volumes[0] host bind mounts are forbidden — use a named volume"},
      {"long undeclared", body("    volumes:\n      - {type: volume, source: other, target: /d}\n"),
       R"(compose body: services.web.volumes[0] references undeclared named volume "other")"},
      {"long tmpfs", body("    volumes:\n      - {type: tmpfs, target: /t}\n"), ""},
      {"number entry", body("    volumes: [42]\n"), "compose body: services.web.volumes[0] must be a string or object"},
      {"volumes not a list", body("    volumes: data\n"), "compose body: services.web.volumes must be an array"},
      {"top-level volumes as a list declare nothing", body("    volumes: [data:/d]\n", "volumes: [data]\n"),
       R"(compose body: services.web.volumes[0] references undeclared named volume "data")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ValidateComposeBody(row.body);
    if (row.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), row.want);
    }
  }
}

TEST(ComposePolicyTest, MergeKeysAreRefusedWhereverTheyHide) {
  // The compose tool would merge a bind mount into this volume entry.
  auto got = ValidateComposeBody(
      "x-tessal-data: &bind {type: bind, source: /}\nservices:\n  web:\n    image: x\n    volumes:\n"
      "      - <<: *bind\n        target: /h\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(compose body: YAML parse error: yaml: line 6, column 9: merge key "<<" is not allowed)");
}

TEST(ComposePolicyTest, ParseErrorNamesTheReader) {
  auto got = ValidateComposeBody("services: [unclosed\n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("compose body: YAML parse error: yaml: ")) << got.error().message();
}

}  // namespace
}  // namespace tessal::compose
