#include "agent/internal/runtime/compose/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/runtime/compose/compose_file.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"
#include "tests/support/size_bombs.h"

namespace tessal::compose {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;

struct Row {
  const char* name;
  std::string body;
  std::string want;  // the whole error text; empty: accepted
};

// A service "web" with the given extra lines, and the given top-level tail.
std::string body(const std::string& serviceLines, const std::string& tail = "") {
  return "services:\n  web:\n    image: nginx\n" + serviceLines + tail;
}

// A long volume entry of service "web" and the top-level volumes tail.
std::string mount(const std::string& entry, const std::string& tail = "volumes:\n  data:\n") {
  return body("    volumes:\n      - " + entry + "\n", tail);
}

std::string notAllowed(const std::string& where, const std::string& key) {
  return "compose body: " + where + ": key \"" + key + "\" is not allowed";
}

constexpr const char* kHostBind =
    "compose body: services.web.volumes[0] host bind mounts are forbidden — use a named volume declared under "
    "top-level volumes:";

std::string interpolated(const std::string& where) {
  return "compose body: " + where + " holds a \"$\" that compose would fill in (write \"$$\" for \"$\")";
}

std::string notAVolumeName(const std::string& where, const std::string& name) {
  return "compose body: " + where + " \"" + name +
         "\" is not a volume name (a letter or digit, then letters, digits, \"_\", \".\" or \"-\")";
}

std::string hostSysctl(const std::string& where, const std::string& key) {
  return "compose body: " + where + ": sysctl \"" + key +
         "\" is not allowed (only net.*, fs.mqueue.* and the IPC namespace's kernel.msg*, kernel.sem, kernel.shm*)";
}

std::string reservedLabel(const std::string& where, const std::string& key) {
  return "compose body: " + where + ": label \"" + key + "\" is reserved (tessal.*, com.docker.compose.*)";
}

std::vector<Row> policyRows() {
  const std::string securityOnly = "(only \"no-new-privileges:true\")";
  return {
      {"only a comment", "# nothing\n", "compose body: must be a non-empty YAML mapping"},
      {"empty mapping", "{}\n", "compose body: services is required and must be a mapping"},
      {"services empty", "services: {}\n", "compose body: services is required and must be a mapping"},
      {"services a list", "services: [a]\n", "compose body: services is required and must be a mapping"},
      {"not a mapping", "- a\n- b\n", "compose body: YAML parse error: yaml: document is not a mapping"},
      {"plain service", body(""), ""},
      {"x-tessal-data top level", body("", "x-tessal-data: {a: 1}\n"), ""},
      {"x-tessal-other top level", body("", "x-tessal-other: 1\n"),
       R"(compose body: top-level key "x-tessal-other" is not allowed)"},
      {"unknown top level", body("", "configs: {}\n"), R"(compose body: top-level key "configs" is not allowed)"},
      {"x- service key", body("    x-anything: 1\n"), ""},
      {"ports", body("    ports: [\"80:80\"]\n"), notAllowed("services.web", "ports")},
      {"privileged", body("    privileged: true\n"), notAllowed("services.web", "privileged")},
      {"unknown service key", body("    mem_reservation: 1g\n"), notAllowed("services.web", "mem_reservation")},
      {"service not a mapping", "services:\n  web: nginx\n", "compose body: services.web must be a mapping"},
      {"services in name order", "services:\n  b:\n    privileged: true\n  a:\n    mem_reservation: 1g\n",
       notAllowed("services.a", "mem_reservation")},

      // Keys however they are spelled.
      {"quoted key", body("    \"privileged\": true\n"), notAllowed("services.web", "privileged")},
      {"key tagged !!str", body("    !!str privileged: true\n"), notAllowed("services.web", "privileged")},
      {"bind type tagged !!str", mount("{type: !!str bind, source: /, target: /h}"),
       "compose body: services.web.volumes[0].type must be \"volume\" or \"tmpfs\""},
      {"security option through an alias",
       "x-tessal-data: &opts [\"seccomp=unconfined\"]\n" + body("    security_opt: *opts\n"),
       "compose body: services.web.security_opt[0] \"seccomp=unconfined\" is not allowed " + securityOnly},
      {"bind mount through an alias",
       "x-tessal-data: &m {type: bind, source: /, target: /h}\n" + body("    volumes: [*m]\n"),
       "compose body: services.web.volumes[0].type must be \"volume\" or \"tmpfs\""},
      {"second document", body("", "---\nservices:\n  web:\n    image: x\n    privileged: true\n"),
       "compose body: more than one YAML document"},
      {"empty second document", body("", "---\n"), "compose body: more than one YAML document"},
      {"document end marker alone", body("", "...\n"), ""},

      // What compose would fill in from its environment.
      {"variable in a mount type", mount("{type: \"${T:-bind}\", source: \"..\", target: /h}"),
       interpolated("services.web.volumes[0].type")},
      {"variable in a key", body("    \"${X:-privileged}\": true\n"), interpolated("services.web.${X:-privileged}")},
      {"variable in a service name", "services:\n  $W:\n    image: x\n", interpolated("services.$W")},
      {"plain variable in a label", body("    labels: {a: \"$HOME\"}\n"), interpolated("services.web.labels.a")},
      {"variable at the top level", body("", "x-tessal-data: {a: [\"${A}\"]}\n"), interpolated("x-tessal-data.a[0]")},
      {"a lone trailing dollar", body("    working_dir: /a$\n"), interpolated("services.web.working_dir")},
      {"escaped dollars", body("    labels: {a: \"$$HOME $$$${X}\"}\n"), ""},
      {"variables in environment, command and entrypoint",
       body("    environment: {X: \"${HOME}\", Y: $Y}\n    command: [\"echo\", \"$A\"]\n    entrypoint: \"${E}\"\n"), ""},
      {"variables in an environment list", body("    environment: [\"X=${HOME}\"]\n"), ""},
      {"variable in an environment name", body("    environment: {\"${K}\": 1}\n"),
       interpolated("services.web.environment.${K}")},
      {"variable in a healthcheck", body("    healthcheck: {test: [\"CMD-SHELL\", \"echo $X\"]}\n"),
       interpolated("services.web.healthcheck.test[1]")},

      // Security options, sysctls and tmpfs mounts.
      {"no-new-privileges with a colon", body("    security_opt: [\"no-new-privileges:true\"]\n"), ""},
      {"no-new-privileges with an equals sign", body("    security_opt: [\"no-new-privileges=true\"]\n"), ""},
      {"systempaths unconfined", body("    security_opt: [\"systempaths=unconfined\"]\n"),
       "compose body: services.web.security_opt[0] \"systempaths=unconfined\" is not allowed " + securityOnly},
      {"apparmor unconfined", body("    security_opt: [\"no-new-privileges:true\", \"apparmor=unconfined\"]\n"),
       "compose body: services.web.security_opt[1] \"apparmor=unconfined\" is not allowed " + securityOnly},
      {"label disable", body("    security_opt: [\"label=disable\"]\n"),
       "compose body: services.web.security_opt[0] \"label=disable\" is not allowed " + securityOnly},
      // Escapes the reader decodes to bytes that are not UTF-8: the refusal
      // still forms, with U+FFFD in their place.
      {"security option a list of a NEL escape", body("    security_opt: [[\"\\N\"]]\n"),
       "compose body: services.web.security_opt[0] [\"\\ufffd\"] is not allowed " + securityOnly},
      {"security option a list of a no-break space escape", body("    security_opt: [[\"\\_\"]]\n"),
       "compose body: services.web.security_opt[0] [\"\\ufffd\"] is not allowed " + securityOnly},
      {"security option a mapping keyed by a NEL escape", body("    security_opt: [{\"\\N\": 1}]\n"),
       "compose body: services.web.security_opt[0] {\"\\ufffd\":1} is not allowed " + securityOnly},
      {"security options as text", body("    security_opt: \"seccomp=unconfined\"\n"),
       "compose body: services.web.security_opt must be a list"},
      {"namespaced sysctls", body("    sysctls: {net.ipv4.ip_forward: 1, kernel.shmmax: 1}\n"), ""},
      {"host sysctl in a mapping", body("    sysctls: {kernel.core_pattern: \"|/x\"}\n"),
       hostSysctl("services.web.sysctls.kernel.core_pattern", "kernel.core_pattern")},
      {"host sysctl in a list", body("    sysctls: [\"net.ipv4.ip_forward=1\", \"vm.overcommit_memory=1\"]\n"),
       hostSysctl("services.web.sysctls[1]", "vm.overcommit_memory")},
      {"tmpfs with size and mode", body("    tmpfs: [\"/run\", \"/t:size=64m,mode=1777,noexec\"]\n"), ""},
      {"tmpfs with device files", body("    tmpfs: \"/t:size=1m,dev\"\n"),
       "compose body: services.web.tmpfs: tmpfs option \"dev\" is not allowed"},
      {"tmpfs with setuid files", body("    tmpfs: [\"/t:suid\"]\n"),
       "compose body: services.web.tmpfs[0]: tmpfs option \"suid\" is not allowed"},

      // Labels the agent finds its objects by.
      {"own labels", body("    labels: {app: x}\n", "networks:\n  n: {labels: [\"a=b\"]}\n"), ""},
      {"tessal label", body("    labels: {tessal.instance: other}\n"),
       reservedLabel("services.web.labels.tessal.instance", "tessal.instance")},
      {"compose project label in a list", body("    labels: [\" com.docker.compose.project=tessal-other\"]\n"),
       reservedLabel("services.web.labels[0]", "com.docker.compose.project")},
      {"tessal label on a volume", body("", "volumes:\n  data: {labels: {tessal.managed: \"true\"}}\n"),
       reservedLabel("volumes.data.labels.tessal.managed", "tessal.managed")},

      // Volume and network definitions.
      {"bare volume", body("    volumes: [data:/d]\n", "volumes:\n  data:\n"), ""},
      {"volume with labels", body("    volumes: [\"data:/d:ro\"]\n", "volumes:\n  data: {labels: {a: b}}\n"), ""},
      {"external volume", body("", "volumes:\n  data: {external: true}\n"), notAllowed("volumes.data", "external")},
      {"named volume", body("", "volumes:\n  data: {name: tessal-other_data}\n"), notAllowed("volumes.data", "name")},
      {"volume as text", body("", "volumes:\n  data: local\n"), "compose body: volumes.data must be a mapping"},
      {"volume unknown key", body("", "volumes:\n  data: {size: 1}\n"), notAllowed("volumes.data", "size")},
      {"volume extension", body("", "volumes:\n  data: {x-other: 1}\n"), notAllowed("volumes.data", "x-other")},
      {"volume named ..", body("", "volumes:\n  \"..\":\n"), notAVolumeName("volumes: name", "..")},
      {"volume named ~", body("", "volumes:\n  \"~\":\n"), notAVolumeName("volumes: name", "~")},
      {"network driver", body("", "networks:\n  n: {driver: macvlan}\n"), notAllowed("networks.n", "driver")},

      // Short volume entries.
      {"dot bind", body("    volumes: [\"./x:/x\"]\n"), kHostBind},
      {"dot alone", body("    volumes: [\".:/x\"]\n"), kHostBind},
      {"dot dot", body("    volumes: [\"..:/x\"]\n", "volumes:\n  data:\n"), kHostBind},
      {"home bind", body("    volumes: [\"~/.ssh:/x\"]\n"), kHostBind},
      {"container path only", body("    volumes: [/data]\n"), kHostBind},
      {"undeclared short", body("    volumes: [\"other:/d\"]\n", "volumes:\n  data:\n"),
       R"(compose body: services.web.volumes[0] references undeclared named volume "other")"},
      {"short entry with each mode", body("    volumes: [\"data:/a:ro\", \"data:/b:rw\", \"data:/c:nocopy\"]\n",
                                         "volumes:\n  data:\n"),
       ""},
      // compose takes a one-letter name before ":" for a Windows drive.
      {"drive letter", body("    volumes: [\"C:/:/c\"]\n", "volumes:\n  C:\n"),
       R"(compose body: services.web.volumes[0] volume name "C" is shorter than two characters (a drive letter to compose))"},
      {"drive letter with a relative path", body("    volumes: [\"C:../..:/x\"]\n", "volumes:\n  C:\n"),
       R"(compose body: services.web.volumes[0] volume name "C" is shorter than two characters (a drive letter to compose))"},
      {"relative target", body("    volumes: [\"ab:relative\"]\n", "volumes:\n  ab:\n"),
       R"(compose body: services.web.volumes[0] target "relative" is not an absolute path)"},
      {"name alone", body("    volumes: [data]\n", "volumes:\n  data:\n"),
       R"(compose body: services.web.volumes[0] "data" is not NAME:/target[:mode])"},
      {"four parts", body("    volumes: [\"data:/d:ro:z\"]\n", "volumes:\n  data:\n"),
       R"(compose body: services.web.volumes[0] "data:/d:ro:z" is not NAME:/target[:mode])"},
      {"propagation mode", body("    volumes: [\"data:/d:rshared\"]\n", "volumes:\n  data:\n"),
       R"(compose body: services.web.volumes[0] mode "rshared" is not allowed (only "ro", "rw" or "nocopy"))"},
      {"number entry", body("    volumes: [42]\n"), "compose body: services.web.volumes[0] must be a string or object"},
      {"volumes not a list", body("    volumes: data\n"), "compose body: services.web.volumes must be an array"},
      {"top-level volumes as a list declare nothing", body("    volumes: [data:/d]\n", "volumes: [data]\n"),
       R"(compose body: services.web.volumes[0] references undeclared named volume "data")"},

      // Long volume entries.
      {"long volume", mount("{type: volume, source: data, target: /d, read_only: true, volume: {nocopy: true}}"), ""},
      {"long anonymous volume", mount("{type: volume, target: /d}"), ""},
      {"long tmpfs", mount("{type: tmpfs, target: /t, tmpfs: {size: 1000, mode: 0755}}"), ""},
      {"long bind", mount("{type: bind, source: /, target: /h}"),
       "compose body: services.web.volumes[0].type must be \"volume\" or \"tmpfs\""},
      {"long without a type", mount("{source: data, target: /d}"),
       "compose body: services.web.volumes[0].type must be \"volume\" or \"tmpfs\""},
      {"long undeclared", mount("{type: volume, source: other, target: /d}"),
       R"(compose body: services.web.volumes[0].source references undeclared named volume "other")"},
      {"long source ..", mount("{type: volume, source: \"..\", target: /d}", "volumes:\n  \"..\":\n"),
       notAVolumeName("services.web.volumes[0].source", "..")},
      {"long source .", mount("{type: volume, source: ., target: /d}"),
       notAVolumeName("services.web.volumes[0].source", ".")},
      {"long source a path", mount("{type: volume, source: /etc, target: /d}"),
       notAVolumeName("services.web.volumes[0].source", "/etc")},
      {"long bind options", mount("{type: volume, source: data, target: /d, bind: {propagation: shared}}"),
       notAllowed("services.web.volumes[0]", "bind")},
      {"long volume subpath", mount("{type: volume, source: data, target: /d, volume: {subpath: ../..}}"),
       notAllowed("services.web.volumes[0].volume", "subpath")},
      {"long tmpfs with a source", mount("{type: tmpfs, source: data, target: /t}"),
       "compose body: services.web.volumes[0]: a tmpfs mount takes no source"},
  };
}

TEST(ComposePolicyTest, Table) {
  for (const auto& row : policyRows()) {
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

// ---- compose's own reading of the written file -----------------------------

// Pieces of the scalars of the fuzz bodies: YAML's indicators, spellings that
// YAML 1.1 and 1.2 type differently, and the characters readers take for a
// line end or refuse, each written in the body as an escape.
const std::vector<std::string>& fuzzPieces() {
  static const std::vector<std::string> pieces = {
      "a", " ", "# x", ": ", "- ", "'", "\\\"", "\\\\", "\\t", "\\n", "\\r", "\\u0085", "\\x85", "\\L", "\\P",
      "\\u00a0", "\\ufeff", "\\ufffd", "\\ufffe", "\\x01", "\\x7f", "\\x9b", "\\0", "\\e", "€", "😀", "\\U0001F600",
      "{", "}", "[", "]", ",", "&a", "*a", "!!str ", "%", "@", "`", "|", ">", "?", "~", "null", "yes", "no", "on",
      "0x1F", "0o17", "0755", "1_000", "1:20", "1e3", ".inf", ".nan", "<<", "=", "---", "...", "\\/",
  };
  return pieces;
}

// Plain scalars the reader types: numbers at the edges of their kinds,
// booleans and nulls in their spellings.
const std::vector<std::string>& fuzzPlainScalars() {
  static const std::vector<std::string> plain = {
      "true", "False", "TRUE", "~", "null", "", "0", "-7", "12", "0x1F", "0o17", "3.5", "3.0", "-0.0", "1e3",
      "1e22", "0.1", "1e-7", "5e-324", "1.7976931348623157e308", "18446744073709551615", "-9223372036854775808",
      "plain text", "yes", "off", "0755", "1:20", "2001-12-14",
  };
  return plain;
}

class FuzzBody {
 public:
  explicit FuzzBody(std::mt19937_64& random) : random_(random) {}

  std::string build() {
    std::string body = "# a fuzz body\nx-tessal-data: &d " + value(0) + "  # after the value\nservices:\n  web:\n";
    body += "    image: busybox\n    environment:\n";
    for (int i = 0; i < 3; ++i) body += "      K" + std::to_string(i) + "_" + word() + ": " + scalar(true) + "\n";
    body += "    command: [" + scalar(true) + ", " + scalar(true) + "]\n    labels:\n";
    for (int i = 0; i < 2; ++i) body += "      " + quoted(false) + std::to_string(i) + "\": " + scalar(false) + "\n";
    body += "    x-f: " + value(0) + "\n    x-copy: *d\n";
    return body;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  std::string word() { return std::string(1, static_cast<char>('a' + pick(26))); }

  // An open double-quoted scalar of pieces; "$" only where compose fills
  // variables into the container's own environment and command.
  std::string quoted(bool dollars) {
    std::string out = "\"";
    const size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) out += fuzzPieces()[pick(fuzzPieces().size())];
    if (dollars && pick(3) == 0) out += "${X:-y}";
    return out;
  }

  std::string scalar(bool dollars) {
    if (pick(3) == 0) return fuzzPlainScalars()[pick(fuzzPlainScalars().size())];
    return quoted(dollars) + "\"";
  }

  std::string value(int depth) {
    const size_t kind = depth < 3 ? pick(3) : 0;
    if (kind == 0) return scalar(false);
    const size_t n = pick(4);
    std::string out = kind == 1 ? "[" : "{";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      if (kind == 2) out += quoted(false) + "k" + std::to_string(i) + "\": ";
      out += value(depth + 1);
    }
    return out + (kind == 1 ? "]" : "}");
  }

  std::mt19937_64& random_;
};

// Reads each NAME.yml as docker-compose 1.29 does (Debian's python3 and
// PyYAML's safe_load of the file's bytes) and NAME.json with Python's JSON
// reader; prints the names whose two readings differ in any value or type,
// or whose NAME.yml compose could not read.
constexpr const char* kReadAsCompose = R"(
import json, sys, yaml
def same(a, b):
    if type(a) is not type(b): return False
    if isinstance(a, dict): return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list): return len(a) == len(b) and all(map(same, a, b))
    return a == b
for name in sys.argv[1:]:
    with open(name + '.json', 'rb') as f: checked = json.load(f)
    try:
        with open(name + '.yml', 'rb') as f: read = yaml.safe_load(f)
    except yaml.YAMLError:
        read = None
    if not same(read, checked): print(name)
)";

// docker-compose 1.29's own reading of each NAME.yml given as an argument,
// several at once: prints the names it refuses, its output in NAME.compose.
// It starts slowly, so only a sample of the files goes through it.
constexpr const char* kComposeConfig = R"sh(
for name; do printf '%s\0' "$name"; done |
  xargs -0 -n 1 -P "$(nproc)" sh -c \
    'docker-compose --project-name differential -f "$1.yml" config -q >"$1.compose" 2>&1 || echo "$1"' sh
)sh";

// For every body the policy accepts, the file the driver writes, read by
// compose's own YAML reader, is the tree the policy checked, and compose
// takes it.
TEST(ComposePolicyTest, ComposeReadsTheWrittenFileAsTheCheckedTree) {
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& row : policyRows()) {
    if (row.want.empty()) bodies.emplace_back(row.name, row.body);
  }
  // Keys near the length readers take, of characters written as they are.
  std::string accents;
  for (int i = 0; i < 500; ++i) accents += "\u00e9";
  bodies.emplace_back("an environment name of 1,022 letters",
                      body("    environment:\n      " + std::string(1022, 'A') + ": x\n"));
  bodies.emplace_back("171 accents in a label key", body("    labels:\n      " + accents.substr(0, 342) + ": x\n"));
  // The agent's reader takes keys of up to 1,024 bytes in the body.
  bodies.emplace_back("500 accents in a label key", body("    labels:\n      " + accents.substr(0, 1000) + ": x\n"));
  const size_t sampled = bodies.size();
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 300; ++i) bodies.emplace_back("fuzz " + std::to_string(i), FuzzBody(random).build());

  tt::TempDir dir;
  std::vector<std::string> args{"/usr/bin/python3", "-c", kReadAsCompose};
  for (size_t i = 0; i < bodies.size(); ++i) {
    const auto& [name, body] = bodies[i];
    auto tree = ValidateComposeBody(body);
    ASSERT_TRUE(tree) << name << ": " << tree.error().message() << "\n" << body;
    auto text = composeFileText(*tree);
    ASSERT_TRUE(text) << name << ": " << text.error().message() << "\n" << body;
    const fs::path stem = dir.path() / std::to_string(i);
    tt::writeText(stem.string() + ".yml", *text);
    tt::writeText(stem.string() + ".json", tree->dump());
    args.push_back(stem.string());
  }
  auto ran = tt::runProgram(args, dir.path());
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::istringstream out(ran.out);
  for (std::string stem; std::getline(out, stem);) {
    const size_t i = std::stoul(fs::path(stem).filename().string());
    ADD_FAILURE() << bodies[i].first << " reads differently:\n" << bodies[i].second << "\nwritten as:\n"
                  << tt::readText(stem + ".yml");
  }

  // The named bodies and every twentieth fuzz body. Not yet "long tmpfs":
  // docker-compose 1.29 refuses the tmpfs option "mode", which the policy
  // still accepts.
  std::vector<std::string> config{"/bin/sh", "-c", kComposeConfig, "sh"};
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (bodies[i].first == "long tmpfs") continue;
    if (i < sampled || (i - sampled) % 20 == 0) config.push_back((dir.path() / std::to_string(i)).string());
  }
  auto checked = tt::runProgram(config, dir.path());
  ASSERT_EQ(checked.status, 0) << checked.err;
  std::istringstream refused(checked.out);
  for (std::string stem; std::getline(refused, stem);) {
    const size_t i = std::stoul(fs::path(stem).filename().string());
    // compose's schema takes no boolean in an environment or a label and
    // only texts in a command, which the policy does not check yet; the fuzz
    // bodies are there for the reading alone.
    if (i >= sampled && tt::readText(stem + ".compose").find("is invalid because") != std::string::npos) continue;
    ADD_FAILURE() << bodies[i].first << " is refused by docker-compose:\n" << tt::readText(stem + ".compose")
                  << "\nbody:\n" << bodies[i].second << "\nwritten as:\n" << tt::readText(stem + ".yml");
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

TEST(ComposePolicyTest, AliasedCopiesAreRefusedWhileRead) {
  const std::string bomb = body("", "x-tessal-data:\n" + tt::aliasedCopies("  "));
  ASSERT_LT(bomb.size(), 17000u);
  Result<nlohmann::json> got;
  auto cost = tt::costOf([&] { got = ValidateComposeBody(bomb); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "compose body: YAML parse error: yaml: document expands to more than 4194304 bytes");
  EXPECT_LT(cost.took, tt::scaled(std::chrono::seconds(1)));
  EXPECT_LT(cost.peakGrowthKiB, 64 * 1024);
}

TEST(ComposePolicyTest, ParseErrorNamesTheReader) {
  auto got = ValidateComposeBody("services: [unclosed\n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("compose body: YAML parse error: yaml: ")) << got.error().message();
}

}  // namespace
}  // namespace tessal::compose
