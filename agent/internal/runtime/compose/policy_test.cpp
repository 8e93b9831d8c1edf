/*
 * Tests ValidateComposeBody, CheckComposeTree and CheckPinnedComposeTree against tables of compose
 * bodies, where each row gives the exact refusal text or, when empty, acceptance. Small YAML
 * helpers build the rows around one service "web". Message helpers rebuild each refusal so rows
 * compare whole strings. Dollar rows check how "$" forms in an environment value are read, both by
 * the full policy and by the pinned-template check. The last large test writes every accepted and
 * fuzzed body to a temporary folder and has Python's YAML reader and docker-compose 1.29 read it
 * back, requiring the same tree and acceptance. Smaller tests cover merge keys, alias expansion
 * and the parse error prefix.
 */
#include "agent/internal/runtime/compose/policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/runtime/compose/compose_file.h"
#include "agent/internal/runtime/compose/env_file.h"
#include "tests/support/eventually.h"
#include "tests/support/program_runner.h"
#include "tests/support/size_bombs.h"

namespace tessal::compose {
namespace {

namespace fs = std::filesystem;
namespace tt = tessal::testsupport;

// One case of a table: the name shown by SCOPED_TRACE, the YAML text, and the message expected,
// compared as a whole string.
struct Row {
  const char* name;
  std::string body;
  std::string want;  // the whole error text; empty: accepted
};

// A service "web" with the given extra lines, and the given top-level tail.
std::string body(const std::string& serviceLines, const std::string& tail = "") {
  // Every body opens with service web on image nginx, so image is present unless a row writes its
  // own services. serviceLines must carry web's four-space indent; tail starts at column zero, for
  // top-level keys. E.g. body("    init: true\n") ends "    image: nginx\n    init: true\n".
  return "services:\n  web:\n    image: nginx\n" + serviceLines + tail;
}

// A long volume entry of service "web" and the top-level volumes tail.
std::string mount(const std::string& entry, const std::string& tail = "volumes:\n  data:\n") {
  // The entry lands first in web's volumes, so refusals name services.web.volumes[0]. The default
  // tail declares volume data, so a long entry with source data passes the declared-volume check.
  // Rows that pass their own tail replace that declaration, as the long source .. row does.
  return body("    volumes:\n      - " + entry + "\n", tail);
}

// The reason a key gets when it is neither in the table nor among its refusals.
constexpr const char* kUnknownKey = "not a key the policy knows";

// Rebuilds the text the policy gives for a refused key. where is the mapping's path, key the
// refused key, and why the reason after the dash. E.g. notAllowed("services.web", "ports", ports)
// begins "compose body: services.web: key \"ports\" is not allowed — ".
std::string notAllowed(const std::string& where, const std::string& key, const std::string& why = kUnknownKey) {
  return "compose body: " + where + ": key \"" + key + "\" is not allowed — " + why;
}

// The path is fixed at services.web.volumes[0], so this fits only rows whose refused short entry
// is web's first volume.
constexpr const char* kHostBind =
    "compose body: services.web.volumes[0] host bind mounts are forbidden — use a named volume declared under "
    "top-level volumes:";

// Refusal for a "$" in a value where compose would fill it in. where is the value's dotted path,
// e.g. services.web.labels.a or x-tessal-data.a[0].
std::string interpolated(const std::string& where) {
  return "compose body: " + where + " holds a \"$\" that compose would fill in (write \"$$\" for a literal \"$\")";
}

// where carries the kind as well as the path: "volumes: name" for a top-level declaration,
// "services.web.volumes[0].source" for a long entry's source.
std::string notAVolumeName(const std::string& where, const std::string& name) {
  return "compose body: " + where + " \"" + name +
         "\" is not a volume name (a letter or digit, then letters, digits, \"_\", \".\" or \"-\")";
}

// Takes the sysctl key apart from the path because a list entry's key comes from its text before
// "=". E.g. hostSysctl("services.web.sysctls[1]", "vm.overcommit_memory") for the list
// "net.ipv4.ip_forward=1, vm.overcommit_memory=1".
std::string hostSysctl(const std::string& where, const std::string& key) {
  return "compose body: " + where + ": sysctl \"" + key +
         "\" is not allowed (only net.*, fs.mqueue.* and the IPC namespace's kernel.msg*, kernel.sem, kernel.shm*)";
}

// where is the mapping holding the key, e.g. services.web.labels; the refusal names no key of its
// own.
std::string lineBreaks(const std::string& where) {
  return "compose body: " + where + " holds a key made only of line breaks, which compose refuses";
}

// where ends in the label's key for a mapping, or in an index for a list. key is the label name as
// the policy reads it: " com.docker.compose.project=tessal-other" gives
// com.docker.compose.project, its leading space dropped.
std::string reservedLabel(const std::string& where, const std::string& key) {
  return "compose body: " + where + ": label \"" + key + "\" is reserved (tessal.*, com.docker.compose.*)";
}

// `levels` lists, each inside the last, around a 1.
std::string nestedLists(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// Members "a0" to "a<anchors - 1>" of a mapping, each `levels` lists deep
// around the one before it, through an alias: the last is anchors * levels
// deep once the aliases are expanded.
std::string aliasedNesting(int anchors, int levels) {
  // Anchor a0 holds plain nesting, levels lists deep. Each later anchor wraps the alias of the one
  // before in levels more lists, so anchor i is (i + 1) * levels deep once expanded. E.g. anchors
  // 20 and levels 99 give 1,980 list levels from a body of about twenty lines.
  std::string out = "  a0: &a0 " + nestedLists(levels) + "\n";
  // Each line refers only to the anchor defined on the line before, so every alias resolves to an
  // anchor already read.
  for (int i = 1; i < anchors; ++i) {
    out += "  a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(levels, '[') + "*a" +
           std::to_string(i - 1) + std::string(levels, ']') + "\n";
  }
  return out;
}

// The env file of the rows: compose stops at "${NAME:?...}" unless it sets
// NAME, to a value that is not empty with ":", and fills an environment entry
// without a value from it.
const EnvValues kDollarVariables = {{"TESSAL_SET", "x"}, {"TESSAL_EMPTY", ""}};

// An environment entry without a value, of compose's own environment.
std::string composesOwnEntry(const std::string& where, const std::string& name) {
  // where is the entry's path: an index for a list entry, the name for a mapping entry. name is
  // the variable. This refusal is for names compose's own environment holds; unsetEntry covers the
  // others.
  return "compose body: " + where + ": \"" + name +
         "\" has no value here, so compose would give it its own (PATH, DOCKER_*, COMPOSE_* and the like), which "
         "never reaches an app — give it a value";
}

// Refusal for an entry without a value whose name kDollarVariables does not set and compose does
// not supply, e.g. TZ. The rows accept TESSAL_SET and also TESSAL_EMPTY: set to empty still counts
// as set.
std::string unsetEntry(const std::string& where, const std::string& name) {
  return "compose body: " + where + ": \"" + name +
         "\" has no value here and the env file sets none, so only compose's own environment could fill it — give it "
         "a value, or set it in the env file";
}

// The rows are shared: Table checks each against ValidateComposeBody, and
// ComposeReadsTheWrittenFileAsTheCheckedTree writes every accepted row to disk. So an accepted row
// must also be a body docker-compose 1.29 takes and reads as the policy did.
std::vector<Row> policyRows() {
  // Reason text after a refused security option, shared by every security_opt row.
  const std::string securityOnly =
      "(only \"no-new-privileges\", which only tightens; the others open a way to the host)";
  // Appended to a tmpfs option refusal, for list and text forms alike.
  const std::string devOrSuid = " (\"dev\" and \"suid\" would let the container make device or setuid files)";
  const std::string version = "compose body: version must be a text such as \"3.8\" (format 2 or 3)";
  // The same refusal for a value finer than billionths and for a word, so the rows show both cases
  // end in one message.
  const std::string cpus = "compose body: services.web.cpus must be a number of CPUs with nine digits at most after the point";
  // The cap counts levels after aliases are expanded, so the alias rows at the end reach it from
  // short text.
  const std::string tooDeep = "compose body: nests deeper than 128 levels, aliases expanded (compose reads no deeper)";
  // Appended to a long entry's type path. A missing type gets it too, as the long without a type
  // row shows.
  const std::string notVolumeOrTmpfs = " must be \"volume\" or \"tmpfs\" (the others reach the host)";
  // Reasons after the dash of notAllowed; a "$" in the ports entry still gets this one, as the
  // variable in ports row shows.
  const std::string ports = "the host's ports are the proxy's, which serves the template's primary service and port";
  const std::string privileged = "it defeats the container's confinement";
  // In the nesting rows the root mapping counts as a level. 127 lists under x-tessal-data make 128
  // levels and pass, 128 lists make 129 and fail. Under a service, root, services and web take
  // three levels, so 125 lists reach the same 128.
  return {
      {"only a comment", "# nothing\n", "compose body: must be a non-empty YAML mapping"},
      {"empty mapping", "{}\n", "compose body: services is required and must be a mapping"},
      {"services empty", "services: {}\n", "compose body: services is required and must be a mapping"},
      {"services a list", "services: [a]\n", "compose body: services is required and must be a mapping"},
      {"not a mapping", "- a\n- b\n", "compose body: YAML parse error: yaml: document is not a mapping"},
      {"plain service", body(""), ""},
      {"x-tessal-data top level", body("", "x-tessal-data: {a: 1}\n"), ""},
      {"x-tessal-other top level", body("", "x-tessal-other: 1\n"),
       "compose body: top-level key \"x-tessal-other\" is not allowed — the only extension kept here is x-tessal-data"},
      {"unknown top level", body("", "configs: {}\n"), "compose body: top-level key \"configs\" is not allowed — " + std::string(kUnknownKey)},
      {"x- service key", body("    x-anything: 1\n"), ""},
      {"ports", body("    ports: [\"80:80\"]\n"), notAllowed("services.web", "ports", ports)},
      {"privileged", body("    privileged: true\n"), notAllowed("services.web", "privileged", privileged)},
      {"unknown service key", body("    mem_reservation: 1g\n"), notAllowed("services.web", "mem_reservation")},
      {"service not a mapping", "services:\n  web: nginx\n", "compose body: services.web must be a mapping"},
      {"services in name order", "services:\n  b:\n    privileged: true\n  a:\n    mem_reservation: 1g\n",
       notAllowed("services.a", "mem_reservation")},

      // Keys however they are spelled.
      {"quoted key", body("    \"privileged\": true\n"), notAllowed("services.web", "privileged", privileged)},
      {"key tagged !!str", body("    !!str privileged: true\n"), notAllowed("services.web", "privileged", privileged)},
      {"bind type tagged !!str", mount("{type: !!str bind, source: /, target: /h}"),
       "compose body: services.web.volumes[0].type" + notVolumeOrTmpfs},
      {"security option through an alias",
       "x-tessal-data: &opts [\"seccomp=unconfined\"]\n" + body("    security_opt: *opts\n"),
       "compose body: services.web.security_opt[0] \"seccomp=unconfined\" is not allowed " + securityOnly},
      {"bind mount through an alias",
       "x-tessal-data: &m {type: bind, source: /, target: /h}\n" + body("    volumes: [*m]\n"),
       "compose body: services.web.volumes[0].type" + notVolumeOrTmpfs},
      {"second document", body("", "---\nservices:\n  web:\n    image: x\n    privileged: true\n"),
       "compose body: more than one YAML document"},
      {"empty second document", body("", "---\n"), "compose body: more than one YAML document"},
      {"document end marker alone", body("", "...\n"), ""},

      // What compose would fill in from its environment.
      // The refusal that matters comes before a "$": following "write $$"
      // would only lead to it.
      {"variable in a mount type", mount("{type: \"${T:-bind}\", source: \"..\", target: /h}"),
       "compose body: services.web.volumes[0].type" + notVolumeOrTmpfs},
      {"variable in a key", body("    \"${X:-privileged}\": true\n"), notAllowed("services.web", "${X:-privileged}")},
      {"variable in a service name", "services:\n  $W:\n    image: x\n",
       "compose body: services: service name \"$W\" holds a character compose refuses (only letters, digits, \".\", "
       "\"_\" and \"-\")"},
      {"variable in a host path", body("    volumes: [\"./${DATA}:/data\"]\n"), kHostBind},
      {"variable as the volume", body("    volumes: [\"${DATA_DIR}:/data\"]\n", "volumes:\n  data:\n"),
       "compose body: services.web.volumes[0] source \"${DATA_DIR}\" is filled in by compose from its environment, a "
       "host path or another volume — use a named volume declared under top-level volumes:"},
      {"variable in ports", body("    ports: [\"${PORT:-80}:80\"]\n"), notAllowed("services.web", "ports", ports)},
      {"plain variable in a label", body("    labels: {a: \"$HOME\"}\n"), interpolated("services.web.labels.a")},
      {"variable at the top level", body("", "x-tessal-data: {a: [\"${A}\"]}\n"), interpolated("x-tessal-data.a[0]")},
      {"a lone trailing dollar", body("    working_dir: /a$\n"), interpolated("services.web.working_dir")},
      {"escaped dollars", body("    labels: {a: \"$$HOME $$$${X}\"}\n"), ""},
      // compose fills nothing into a key.
      {"dollars in a label's key", body("    labels: {\"a$$b\": x}\n"), ""},
      {"variables in environment, command and entrypoint",
       body("    environment: {X: \"${HOME}\", Y: $Y}\n    command: [\"echo\", \"$A\"]\n    entrypoint: \"${E}\"\n"), ""},
      {"variables in an environment list", body("    environment: [\"X=${HOME}\"]\n"), ""},
      {"variable in an environment name", body("    environment: {\"${K}\": 1}\n"), ""},
      // An entry without a value takes compose's own, or the env file's.
      {"bare DOCKER_HOST", body("    environment: [\"A=1\", DOCKER_HOST]\n"),
       composesOwnEntry("services.web.environment[1]", "DOCKER_HOST")},
      {"null DOCKER_HOST", body("    environment:\n      DOCKER_HOST:\n"),
       composesOwnEntry("services.web.environment.DOCKER_HOST", "DOCKER_HOST")},
      {"bare PATH", body("    environment: [PATH]\n"), composesOwnEntry("services.web.environment[0]", "PATH")},
      {"bare PWD of the plugin's shell", body("    environment: [PWD]\n"),
       composesOwnEntry("services.web.environment[0]", "PWD")},
      {"bare entry the env file does not set", body("    environment: [TZ]\n"),
       unsetEntry("services.web.environment[0]", "TZ")},
      {"null entry the env file does not set", body("    environment: {TZ: null}\n"),
       unsetEntry("services.web.environment.TZ", "TZ")},
      {"bare and null entries the env file sets", body("    environment: {TESSAL_SET: null, TESSAL_EMPTY: null}\n"), ""},
      {"bare entry the env file sets, in a list", body("    environment: [TESSAL_SET]\n"), ""},
      {"compose's names given values", body("    environment: {PATH: /app/bin, DOCKER_HOST: \"\"}\n"), ""},
      {"variable in a healthcheck", body("    healthcheck: {test: [\"CMD-SHELL\", \"echo $X\"]}\n"),
       interpolated("services.web.healthcheck.test[1]")},

      // Security options, sysctls and tmpfs mounts.
      {"no-new-privileges with a colon", body("    security_opt: [\"no-new-privileges:true\"]\n"), ""},
      {"no-new-privileges bare", body("    security_opt: [no-new-privileges]\n"), ""},
      {"no-new-privileges turned off", body("    security_opt: [\"no-new-privileges:false\"]\n"),
       "compose body: services.web.security_opt[0] \"no-new-privileges:false\" is not allowed " + securityOnly},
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
       "compose body: services.web.tmpfs: tmpfs option \"dev\" is not allowed" + devOrSuid},
      {"tmpfs with setuid files", body("    tmpfs: [\"/t:suid\"]\n"),
       "compose body: services.web.tmpfs[0]: tmpfs option \"suid\" is not allowed" + devOrSuid},

      // Labels the agent finds its objects by.
      {"own labels", body("    labels: {app: x}\n", "networks:\n  n: {labels: [\"a=b\"]}\n"), ""},
      // compose's schema takes no key of line feeds alone.
      {"a label key of a line break", body("    labels: {\"\\n\": x}\n"), lineBreaks("services.web.labels")},
      {"an environment name of line breaks", body("    environment: {\"\\n\\n\": x}\n"),
       lineBreaks("services.web.environment")},
      {"an environment entry named by a line break", body("    environment: [\"\\n=x\"]\n"),
       "compose body: services.web.environment[0] has a name made only of line breaks, which compose refuses"},
      {"a network's label key of CR LF", body("", "networks:\n  n: {labels: {\"\\r\\n\": x}}\n"),
       lineBreaks("networks.n.labels")},
      {"a line break inside a label key", body("    labels: {\"a\\nb\": x}\n"), ""},
      {"tessal label", body("    labels: {tessal.instance: other}\n"),
       reservedLabel("services.web.labels.tessal.instance", "tessal.instance")},
      {"compose project label in a list", body("    labels: [\" com.docker.compose.project=tessal-other\"]\n"),
       reservedLabel("services.web.labels[0]", "com.docker.compose.project")},
      {"tessal label on a volume", body("", "volumes:\n  data: {labels: {tessal.managed: \"true\"}}\n"),
       reservedLabel("volumes.data.labels.tessal.managed", "tessal.managed")},

      // Volume and network definitions.
      {"bare volume", body("    volumes: [data:/d]\n", "volumes:\n  data:\n"), ""},
      {"volume with labels", body("    volumes: [\"data:/d:ro\"]\n", "volumes:\n  data: {labels: {a: b}}\n"), ""},
      {"external volume", body("", "volumes:\n  data: {external: true}\n"), notAllowed("volumes.data", "external", "an external volume can be another instance's data")},
      {"named volume", body("", "volumes:\n  data: {name: tessal-other_data}\n"), notAllowed("volumes.data", "name", "a volume's own name can be another instance's volume")},
      {"volume as text", body("", "volumes:\n  data: local\n"), "compose body: volumes.data must be a mapping"},
      {"volume unknown key", body("", "volumes:\n  data: {size: 1}\n"), notAllowed("volumes.data", "size")},
      {"volume extension", body("", "volumes:\n  data: {x-other: 1}\n"), notAllowed("volumes.data", "x-other", "the only extension kept here is x-tessal-data")},
      {"volume named ..", body("", "volumes:\n  \"..\":\n"), notAVolumeName("volumes: name", "..")},
      {"volume named ~", body("", "volumes:\n  \"~\":\n"), notAVolumeName("volumes: name", "~")},
      {"network driver", body("", "networks:\n  n: {driver: macvlan}\n"), notAllowed("networks.n", "driver", "a network driver (macvlan, host) bypasses the instance's isolation")},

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
       R"(compose body: services.web.volumes[0] mode "rshared" is not allowed (only "ro", "rw" or "nocopy"; the others reach the host's mounts))"},
      {"number entry", body("    volumes: [42]\n"), "compose body: services.web.volumes[0] must be a string or object"},
      {"volumes not a list", body("    volumes: data\n"), "compose body: services.web.volumes must be an array"},
      {"top-level volumes as a list declare nothing", body("    volumes: [data:/d]\n", "volumes: [data]\n"),
       R"(compose body: services.web.volumes[0] references undeclared named volume "data")"},

      // Long volume entries.
      {"long volume", mount("{type: volume, source: data, target: /d, read_only: true, volume: {nocopy: true}}"), ""},
      {"long anonymous volume", mount("{type: volume, target: /d}"), ""},
      {"long tmpfs", mount("{type: tmpfs, target: /t, tmpfs: {size: 1000}}"), ""},
      {"long tmpfs with a mode, which compose 1.29 does not take", mount("{type: tmpfs, target: /t, tmpfs: {mode: 0755}}"),
       notAllowed("services.web.volumes[0].tmpfs", "mode")},
      {"long bind", mount("{type: bind, source: /, target: /h}"),
       "compose body: services.web.volumes[0].type" + notVolumeOrTmpfs},
      {"long without a type", mount("{source: data, target: /d}"),
       "compose body: services.web.volumes[0].type" + notVolumeOrTmpfs},
      {"long undeclared", mount("{type: volume, source: other, target: /d}"),
       R"(compose body: services.web.volumes[0].source references undeclared named volume "other")"},
      {"long source ..", mount("{type: volume, source: \"..\", target: /d}", "volumes:\n  \"..\":\n"),
       notAVolumeName("services.web.volumes[0].source", "..")},
      {"long source .", mount("{type: volume, source: ., target: /d}"),
       notAVolumeName("services.web.volumes[0].source", ".")},
      {"long source a path", mount("{type: volume, source: /etc, target: /d}"),
       notAVolumeName("services.web.volumes[0].source", "/etc")},
      {"long bind options", mount("{type: volume, source: data, target: /d, bind: {propagation: shared}}"),
       notAllowed("services.web.volumes[0]", "bind", "options of a host bind mount")},
      {"long volume subpath", mount("{type: volume, source: data, target: /d, volume: {subpath: ../..}}"),
       notAllowed("services.web.volumes[0].volume", "subpath")},
      {"long tmpfs with a source", mount("{type: tmpfs, source: data, target: /t}"),
       "compose body: services.web.volumes[0]: a tmpfs mount takes no source"},

      // What docker-compose 1.29 refuses, though the key is one of the table.
      {"top-level name", body("", "name: shop\n"),
       "compose body: top-level key \"name\" is not allowed — docker-compose 1.29 refuses it, and the agent names the "
       "project"},
      {"versions 2 and 3", body("", "version: \"3.8\"\n"), ""},
      {"version 2", body("", "version: \"2\"\n"), ""},
      {"version a mapping", body("", "version: {a: 1}\n"), version},
      {"version a number", body("", "version: 3.8\n"), version},
      {"version 4", body("", "version: \"4\"\n"), version},
      {"booleans", body("    init: true\n    read_only: false\n"), ""},
      {"init written on", body("    init: on\n"), "compose body: services.web.init must be true or false"},
      {"read_only written yes", body("    read_only: \"yes\"\n"), "compose body: services.web.read_only must be true or false"},
      {"user a number", body("    user: 1000\n"), "compose body: services.web.user must be a text"},
      {"image null", "services:\n  web:\n    image:\n", "compose body: services.web.image must be a text"},
      {"no image", "services:\n  web:\n    command: [a]\n", "compose body: services.web.image is required (nothing is built)"},
      {"service name with a space", "services:\n  \"we b\":\n    image: x\n",
       "compose body: services: service name \"we b\" holds a character compose refuses (only letters, digits, \".\", "
       "\"_\" and \"-\")"},
      {"values compose reads", body("    environment: {A: 1, B: 1.5, TESSAL_SET: null, D: x}\n    command: echo\n"
                                    "    entrypoint: [sh, -c]\n    cap_drop: [ALL]\n    cpus: \"0.5\"\n"
                                    "    mem_limit: 512m\n    shm_size: 67108864\n    restart: on-failure:3\n"
                                    "    stop_grace_period: 1m30s\n    stop_signal: SIGINT\n    user: \"1000\"\n"
                                    "    working_dir: /w\n    labels: [a=b, c]\n"),
       ""},
      {"environment value true", body("    environment: {A: true}\n"),
       "compose body: services.web.environment.A must be a text, a number or null"},
      {"label value a list", body("    labels: {a: [b]}\n"), "compose body: services.web.labels.a must be a text, a number or null"},
      {"environment null", body("    environment:\n"), "compose body: services.web.environment must be a mapping or a list"},
      {"environment entry twice", body("    environment: [A=1, A=1]\n"),
       "compose body: services.web.environment[1] repeats services.web.environment[0]"},
      {"cap_drop twice", body("    cap_drop: [ALL, NET_RAW, ALL]\n"),
       "compose body: services.web.cap_drop[2] repeats services.web.cap_drop[0]"},
      {"command item a number", body("    command: [sleep, 1]\n"), "compose body: services.web.command[1] must be a text"},
      {"cpus beyond billionths", body("    cpus: 0.0000000001\n"), cpus},
      {"cpus a word", body("    cpus: many\n"), cpus},
      {"memory a word", body("    mem_limit: lots\n"),
       "compose body: services.web.mem_limit must be a size in bytes such as 1048576 or \"64m\""},
      {"restart a word", body("    restart: sometimes\n"),
       "compose body: services.web.restart must be \"no\", \"always\", \"unless-stopped\", \"on-failure\" or "
       "\"on-failure:N\""},
      {"grace period without a unit", body("    stop_grace_period: 10\n"),
       "compose body: services.web.stop_grace_period must be a duration such as \"10s\" or \"1m30s\""},
      {"tmpfs null", body("    tmpfs:\n"), "compose body: services.web.tmpfs must be a text"},
      {"healthcheck", body("    healthcheck: {test: [CMD, \"true\"], interval: 10s, timeout: 2s, retries: 3, "
                           "start_period: 1m}\n"),
       ""},
      {"healthcheck disabled", body("    healthcheck: {disable: true}\n"), ""},
      {"healthcheck test without how", body("    healthcheck: {test: [curl, x]}\n"),
       "compose body: services.web.healthcheck.test must begin with \"CMD\", \"CMD-SHELL\" or \"NONE\""},
      {"healthcheck disabled with options", body("    healthcheck: {test: [NONE], interval: 1s}\n"),
       "compose body: services.web.healthcheck: a disabled check takes no other option"},
      {"healthcheck retries as text", body("    healthcheck: {retries: \"3\"}\n"),
       "compose body: services.web.healthcheck.retries must be a whole number of zero or more"},
      {"healthcheck unknown key", body("    healthcheck: {test: [CMD, x], every: 1s}\n"),
       notAllowed("services.web.healthcheck", "every")},
      {"depends on services of the file", "services:\n  db:\n    image: x\n  web:\n    image: y\n"
                                         "    depends_on: {db: {condition: service_healthy}}\n  worker:\n"
                                         "    image: z\n    depends_on: [db, web]\n",
       ""},
      {"depends on an unknown service", body("    depends_on: [db]\n"),
       "compose body: services.web.depends_on[0] names \"db\", which is not a service of the file"},
      {"depends on itself", body("    depends_on: [web]\n"),
       "compose body: services.web.depends_on: \"web\" waits for itself through its dependencies"},
      {"services waiting in a ring", "services:\n  a:\n    image: x\n    depends_on: [b]\n  b:\n    image: x\n"
                                     "    depends_on: [c]\n  c:\n    image: x\n    depends_on: [a]\n",
       "compose body: services.c.depends_on: \"a\" waits for itself through its dependencies"},
      {"depends on with an unknown condition", "services:\n  db:\n    image: x\n  web:\n    image: y\n"
                                               "    depends_on: {db: {condition: service_ready}}\n",
       "compose body: services.web.depends_on.db must be {condition: service_started, service_healthy or "
       "service_completed_successfully}"},
      {"networks of the file", body("    networks: {n: {aliases: [api]}, default: null}\n", "networks:\n  n:\n"), ""},
      {"undeclared network", body("    networks: [n]\n"),
       "compose body: services.web.networks[0] references undeclared network \"n\""},
      {"fixed address", body("    networks: {n: {ipv4_address: 10.0.0.5}}\n", "networks:\n  n:\n"),
       notAllowed("services.web.networks.n", "ipv4_address", "a fixed address needs a network of a fixed range")},
      {"network name with a space", body("", "networks:\n  \"a b\":\n"),
       "compose body: networks: name \"a b\" is not a network name (a letter or digit, then letters, digits, \"_\", "
       "\".\" or \"-\")"},
      {"top-level volumes null", body("", "volumes:\n"), "compose body: volumes must be a mapping"},
      {"two mounts at one target", body("    volumes: [\"data:/d\", {type: tmpfs, target: /d}]\n", "volumes:\n  data:\n"),
       "compose body: services.web.volumes[1] mounts at \"/d\", as services.web.volumes[0] does"},

      // Nesting, which compose reads to 486 levels at most.
      {"nested as deep as the cap", body("", "x-tessal-data: " + nestedLists(127) + "\n"), ""},
      {"nested as deep as the cap in a service", body("    x-deep: " + nestedLists(125) + "\n"), ""},
      {"nested one level past the cap", body("", "x-tessal-data: " + nestedLists(128) + "\n"), tooDeep},
      {"nested 480 levels", body("    x-deep: " + nestedLists(480) + "\n"), tooDeep},
      {"nested 2,000 levels through aliases", body("", "x-tessal-data:\n" + aliasedNesting(20, 99)), tooDeep},
      {"nested 480 levels through aliases", body("", "x-tessal-data:\n" + aliasedNesting(6, 80)), tooDeep},
  };
}

// Every row goes through ValidateComposeBody with kDollarVariables as the env file, so rows naming
// TESSAL_SET or TESSAL_EMPTY read them as set.
TEST(ComposePolicyTest, Table) {
  for (const auto& row : policyRows()) {
    SCOPED_TRACE(row.name);
    auto got = ValidateComposeBody(row.body, kDollarVariables);
    // An accepted row prints the refusal it got. A refused row compares the whole message, and a
    // wrong acceptance shows as the text "accepted" against want.
    if (row.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // Every row is tried: one accepted by mistake ends nothing.
      EXPECT_EQ(got ? std::string("accepted") : got.error().message(), row.want);
    }
  }
}

// One value of the environment variable V of web. dollarBody writes it in single quotes, so YAML
// keeps every backslash and "$" as written.
struct DollarRow {
  const char* name;
  std::string value;  // of the environment variable V of service "web"
  std::string want;   // the tail of the refusal after "services.web.environment.V: "; empty: accepted
  // docker-compose 1.29 reads it, but other compose versions read it
  // otherwise, or it would hand the app compose's own environment, or name a
  // variable other than the one read here: refused all the same.
  bool stricterThanCompose = false;
};

// form runs from the "$" to where reading stops: "${X:+" for ${X:+a}, "${X" for an unclosed ${X,
// "$(" for $(id).
std::string cannotRead(const std::string& form) {
  return "compose cannot read \"" + form + "\" (write \"$$\" for a literal \"$\")";
}

// form stops at the end of the name, with no closing brace: "${DOCKER_CONFIG" for both
// ${DOCKER_CONFIG} and a${DOCKER_CONFIG:-/x}.
std::string composesOwn(const std::string& form) {
  return "compose would fill in \"" + form +
         "\" from its own environment (PATH, DOCKER_*, COMPOSE_* and the like), which never reaches an app — use "
         "another name, set in the env file";
}

// "$NAME" followed by a letter Python folds into [A-Za-z].
std::string foldedIn(const std::string& form, const std::string& letter, const std::string& name) {
  return "compose reads \"" + form + "\" as one name (it takes \"" + letter + "\" for a letter) — write \"${" +
         name + "}\" to end the name before it";
}

// A row with want empty is written out in the last test and must be one compose reads alike. A row
// with a refusal must be refused by compose too, unless stricterThanCompose is set.
std::vector<DollarRow> dollarRows() {
  // The env file comes from kDollarVariables. ${TESSAL_EMPTY:?} is refused because ":?" also stops
  // at an empty value, while ${TESSAL_EMPTY?e} passes because without the colon only an unset name
  // stops compose.
  return {
      {"escaped dollars", "$$ $$1 $${X} $$$$", ""},
      {"plain and braced names, set or not", "$TESSAL_SET ${TESSAL_SET} $X ${x_1} $X.y", ""},
      {"defaults", "${X:-d} ${X-d} ${X-} ${TESSAL_EMPTY:-d} ${X:-a b}c}", ""},
      {"required and set", "${TESSAL_SET:?e} ${TESSAL_SET?e} ${TESSAL_EMPTY?e} ${TESSAL_SET:?}", ""},
      {"a digit", "$1", cannotRead("$1")},
      {"all arguments", "a$@", cannotRead("$@")},
      {"a final dollar", "secret$", "compose cannot read the \"$\" at its end (write \"$$\" for a literal \"$\")"},
      {"a braced digit", "${1}", cannotRead("${1")},
      {"alternative value", "${X:+a}", cannotRead("${X:+")},
      {"substitution", "${A/x/y}", cannotRead("${A/")},
      {"command substitution", "$(id)", cannotRead("$(")},
      {"assignment", "${X:=a}", cannotRead("${X:=")},
      {"colon alone", "${X:}", cannotRead("${X:}")},
      {"empty braces", "${}", cannotRead("${}")},
      {"space in braces", "${X }", cannotRead("${X ")},
      {"unclosed brace", "${X", cannotRead("${X")},
      {"unclosed default", "${X:-a", "compose cannot read \"${X:-\" without its closing \"}\" (write \"$$\" for a "
                                     "literal \"$\")"},
      {"a letter compose does not take for a name", "$\u00e9t\u00e9", cannotRead("$\u00e9")},
      {"required and unset", "${X:?e}",
       "compose stops at \"${X:?\": the env file sets no value for X (set it there, or write \"$$\" for a literal "
       "\"$\")"},
      {"required and empty", "${TESSAL_EMPTY:?}",
       "compose stops at \"${TESSAL_EMPTY:?\": the env file sets no value for TESSAL_EMPTY (set it there, or write "
       "\"$$\" for a literal \"$\")"},
      {"required without colon and unset", "a${X?e}",
       "compose stops at \"${X?\": the env file sets no X (set it there, or write \"$$\" for a literal \"$\")"},
      // compose's own environment: what the agent hands it, what the docker
      // tool, the plugin's shell and Python add.
      {"compose's DOCKER_CONFIG", "${DOCKER_CONFIG}", composesOwn("${DOCKER_CONFIG"), true},
      {"compose's DOCKER_CONFIG with a default", "a${DOCKER_CONFIG:-/x}", composesOwn("${DOCKER_CONFIG"), true},
      {"compose's DOCKER_HOST", "$DOCKER_HOST", composesOwn("$DOCKER_HOST"), true},
      {"compose's PATH after an escaped dollar", "$$$PATH/x", composesOwn("$PATH"), true},
      {"the docker tool's plugin socket", "${DOCKER_CLI_PLUGIN_SOCKET}", composesOwn("${DOCKER_CLI_PLUGIN_SOCKET"), true},
      {"the plugin shell's folder", "$PWD", composesOwn("$PWD"), true},
      {"Python's locale", "${LC_CTYPE-x}", composesOwn("${LC_CTYPE"), true},
      {"a compose setting in lower case", "$compose_file", composesOwn("$compose_file"), true},
      {"names merely beginning like compose's", "$$PATH $PATHS ${DOCKER} $PWDX", ""},
      // docker-compose 1.29 reads these letters into the name.
      {"a dotless i after a name", "$X\u0131-x", foldedIn("$X\u0131", "\u0131", "X"), true},
      {"a long s after a name", "$A\u017f", foldedIn("$A\u017f", "\u017f", "A"), true},
      {"a Kelvin sign after a name", "$TESSAL_SET\u212a", foldedIn("$TESSAL_SET\u212a", "\u212a", "TESSAL_SET"), true},
      {"a dotted capital I after a name", "$A\u0130", foldedIn("$A\u0130", "\u0130", "A"), true},
      {"the letters after a braced name", "${X}\u0131${A}\u017f\u212a\u0130", ""},
      {"a variable in a default", "${X:-$HOME}",
       "the text after \"${X:-\" holds a \"$\", which compose versions read differently (leave \"$\" out of it)",
       true},
  };
}

// Single quotes keep the value as written. A "'" in a value would end it early, and no row holds
// one.
std::string dollarBody(const DollarRow& row) {
  return body("    environment:\n      V: '" + row.value + "'\n");
}

// Each row is checked twice: by ValidateComposeBody, and by CheckPinnedComposeTree on the tree
// ReadComposeBody gives. Both must give one message, so the "$" reading is a single rule for
// pinned and unpinned templates.
TEST(ComposePolicyTest, DollarFormsAsComposeReadsThem) {
  for (const auto& row : dollarRows()) {
    SCOPED_TRACE(row.name);
    // The whole expected message: the fixed path of V followed by the row's tail.
    const std::string want = row.want.empty() ? "accepted" : "compose body: services.web.environment.V: " + row.want;
    auto got = ValidateComposeBody(dollarBody(row), kDollarVariables);
    EXPECT_EQ(got ? std::string("accepted") : got.error().message(), want);
    // A template that pins its images reads them alike.
    auto tree = ReadComposeBody(dollarBody(row));
    // ReadComposeBody gives the tree even for bodies the policy refuses, so a refusal here can
    // only come from the check below.
    ASSERT_TRUE(tree) << tree.error().message();
    auto pinned = CheckPinnedComposeTree(*tree, kDollarVariables);
    EXPECT_EQ(pinned ? std::string("accepted") : pinned.error().message(), want) << "pinned";
  }
  // There in every value: a value placed after "${A:-${Q}" in a command
  // would be split where the check did not look.
  const std::pair<std::string, std::string> pinnedPlaces[] = {
      {"    command: \"echo ${A:-${Q}'a b'}\"\n", "services.web.command: the text after \"${A:-\" holds a \"$\""},
      {"    labels: {a: \"$(id)\"}\n", "services.web.labels.a: compose cannot read \"$(\""},
  };
  // Only the start of each message is compared; the dollar rows above already fix the remedy text
  // that follows.
  for (const auto& [lines, want] : pinnedPlaces) {
    SCOPED_TRACE(lines);
    auto tree = ReadComposeBody(body(lines));
    ASSERT_TRUE(tree) << tree.error().message();
    auto got = CheckPinnedComposeTree(*tree, kDollarVariables);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("compose body: " + want));
  }
  // The same reading in a command, an entrypoint and an environment list.
  const std::pair<std::string, std::string> places[] = {
      {"    command: [\"echo\", \"$TESSAL_SET\", \"$1\"]\n", "services.web.command[2]"},
      {"    entrypoint: \"echo ${X:+a}\"\n", "services.web.entrypoint"},
      {"    environment: [\"A=$X\", \"B=$(id)\"]\n", "services.web.environment[1]"},
  };
  // Each line pairs an accepted form with a refused one, e.g. $TESSAL_SET before $1, so the path
  // must name the refused item: command[2], environment[1]. These calls pass no env file, and none
  // of the refused forms depends on one.
  for (const auto& [lines, where] : places) {
    SCOPED_TRACE(where);
    auto got = ValidateComposeBody(body(lines));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("compose body: " + where + ": compose cannot read "));
  }
}

// Each row's body checked as a template that pins its images.
void expectPinnedVerdicts(std::span<const Row> rows) {
  // Parses with ReadComposeBody and checks with CheckPinnedComposeTree alone, so these rows expect
  // only what the pinned check refuses. An unparsable body stops the whole loop through ASSERT,
  // since its rows could not be judged.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = ReadComposeBody(row.body);
    ASSERT_TRUE(tree) << tree.error().message();
    auto got = CheckPinnedComposeTree(*tree, kDollarVariables);
    EXPECT_EQ(got ? std::string("accepted") : got.error().message(), row.want.empty() ? "accepted" : row.want);
  }
}

// A template that pins its images passes the mount rules, and nothing of
// compose's own environment reaches its apps; the rest of the closed table is
// not its to pass.
TEST(ComposePolicyTest, PinnedTemplatesPassTheMountRules) {
  // Reason for volumes_from, which would mount another service's volumes.
  const std::string ownFiles = "an instance mounts only the volumes of its own file";
  // The first row gathers what only the closed table refuses, and the pinned check takes it all:
  // ports, a "$" in a label, a label key ending in "$", an external network and a bare TESSAL_SET.
  // The rows after it are the host paths and compose environment that still refuse.
  const Row rows[] = {
      {"what only the closed table refuses",
       body("    ports: [\"80:80\"]\n    labels: {a: \"${HOME}\", \"b$\": c}\n    volumes: [\"data:/d\"]\n"
            "    networks: [edge]\n    environment: [TESSAL_SET]\n",
            "volumes:\n  data:\nnetworks:\n  edge: {external: true}\n"),
       ""},
      {"the docker socket", body("    volumes: [\"/var/run/docker.sock:/var/run/docker.sock\"]\n"), kHostBind},
      {"the host's root", body("    volumes: [\"/:/host:ro\"]\n"), kHostBind},
      {"the host's root in the long form", mount("{type: bind, source: /, target: /h}"),
       "compose body: services.web.volumes[0].type must be \"volume\" or \"tmpfs\" (the others reach the host)"},
      {"a host path through a variable", body("    volumes: [\"${HOME}:/h\"]\n"),
       "compose body: services.web.volumes[0] source \"${HOME}\" is filled in by compose from its environment, a "
       "host path or another volume — use a named volume declared under top-level volumes:"},
      {"volumes of another service", "services:\n  db:\n    image: x\n  web:\n    image: y\n    volumes_from: [db]\n",
       notAllowed("services.web", "volumes_from", ownFiles)},
      {"a bind through driver_opts",
       body("    volumes: [\"data:/d\"]\n", "volumes:\n  data: {driver_opts: {type: none, o: bind, device: /}}\n"),
       notAllowed("volumes.data", "driver_opts", "a driver's options can mount the host's files")},
      {"an external volume written as {}", body("    volumes: [\"data:/d\"]\n", "volumes:\n  data: {external: {}}\n"),
       notAllowed("volumes.data", "external", "an external volume can be another instance's data")},
      {"a volume's own name", body("", "volumes:\n  data: {name: tessal-caddy-data}\n"),
       notAllowed("volumes.data", "name", "a volume's own name can be another instance's volume")},
      {"an undeclared volume", body("    volumes: [\"other:/d\"]\n", "volumes:\n  data:\n"),
       R"(compose body: services.web.volumes[0] references undeclared named volume "other")"},
      {"device files on a tmpfs", body("    tmpfs: [\"/t:dev\"]\n"),
       "compose body: services.web.tmpfs[0]: tmpfs option \"dev\" is not allowed (\"dev\" and \"suid\" would let the "
       "container make device or setuid files)"},
      {"compose's DOCKER_CONFIG in a label", body("    labels: {a: \"${DOCKER_CONFIG}\"}\n"),
       "compose body: services.web.labels.a: " + composesOwn("${DOCKER_CONFIG")},
      {"compose's PATH in a command", body("    command: [sh, -c, \"echo $$$PATH\"]\n"),
       "compose body: services.web.command[2]: " + composesOwn("$PATH")},
      {"bare DOCKER_HOST", body("    environment: [DOCKER_HOST]\n"),
       composesOwnEntry("services.web.environment[0]", "DOCKER_HOST")},
      {"null entry the env file does not set", body("    environment: {TZ: null}\n"),
       unsetEntry("services.web.environment.TZ", "TZ")},
      // compose takes no key of line breaks alone, where the closed table never looks either.
      {"a deploy label key of a line break", body("    deploy: {labels: {\"\\n\": x}}\n"),
       lineBreaks("services.web.deploy.labels")},
      {"a secret's label key of line breaks", body("", "secrets:\n  s: {external: true, labels: {\"\\n\\n\": x}}\n"),
       lineBreaks("secrets.s.labels")},
      {"an extension's key of a line break", body("    x-a: {\"\\n\": 1}\n"), ""},
  };
  // Every pinned verdict must match want exactly, acceptance included.
  expectPinnedVerdicts(rows);
}

// Each compose key that makes compose (or the engine for it) read or bind a
// host path is refused by name, the same way whether the template pins its
// images or not; the instance's own env file is no host path.
TEST(ComposePolicyTest, KeysThatReachHostPathsAreRefusedForEveryTemplate) {
  // Reasons after the dash, one for each way a key reaches the host, reused across rows of the
  // same key.
  const std::string bindsFile = "compose would bind that host file into the container";
  const std::string build = "compose would send a folder of the host to the engine to build it; templates ship images";
  const std::string envFile =
      "compose would read that host file into the container's environment; name only \".env\", the instance's own "
      "env file, or use environment: with configuration values";
  const std::string merges = "compose would merge another service into this one, which was checked without it";
  // Every seccomp row is web's first security option, so the path is fixed at security_opt[0].
  // option is the entry as written, "$$" included, as the literal dollar row shows.
  auto seccompFile = [](const std::string& option) {
    return "compose body: services.web.security_opt[0] \"" + option +
           "\" is not allowed — compose would read that host file as the seccomp profile";
  };
  // For an entry holding a "$" the option compose sees is only known after filling in, so the
  // entry is refused whatever it holds, even $TESSAL_SET, which the env file sets.
  auto filledIn = [](const std::string& option) {
    return "compose body: services.web.security_opt[0] \"" + option +
           "\" is not allowed — compose would fill in its \"$\" before reading the option, which could then name a "
           "host file (write \"$$\" for a literal \"$\")";
  };
  // Only the instance's own .env passes env_file, spelled .env or ./.env, alone or repeated.
  // .//.env, a default of .env behind a variable, or .env beside another file are refused.
  const Row rows[] = {
      {"a secret's file (the engine's socket)",
       body("    secrets: [s]\n", "secrets:\n  s: {file: /var/run/docker.sock}\n"),
       notAllowed("secrets.s", "file", bindsFile)},
      {"a secret's relative file (the agent's store)", body("    secrets: [s]\n", "secrets:\n  s:\n    file: ../../agent.db\n"),
       notAllowed("secrets.s", "file", bindsFile)},
      {"a config's file", body("    configs: [c]\n", "configs:\n  c: {file: ./app.conf}\n"),
       notAllowed("configs.c", "file", bindsFile)},
      {"env_file as a text", body("    env_file: ../other/.env\n"), notAllowed("services.web", "env_file", envFile)},
      {"env_file as a list", body("    env_file: [a.env]\n"), notAllowed("services.web", "env_file", envFile)},
      {"env_file naming its own .env and another", body("    env_file: [.env, ../other/.env]\n"),
       notAllowed("services.web", "env_file", envFile)},
      {"env_file naming .env through a variable", body("    env_file: \"${E:-.env}\"\n"),
       notAllowed("services.web", "env_file", envFile)},
      {"env_file naming .env another way", body("    env_file: .//.env\n"),
       notAllowed("services.web", "env_file", envFile)},
      // compose reads the workspace's own .env, the one the agent writes.
      {"env_file naming the instance's own .env", body("    env_file: .env\n"), ""},
      {"env_file naming it twice in a list", body("    env_file: [./.env, .env]\n"), ""},
      {"build as a text", body("    build: .\n"), notAllowed("services.web", "build", build)},
      {"build as a mapping", body("    build: {context: /, dockerfile: Dockerfile}\n"),
       notAllowed("services.web", "build", build)},
      {"extends with a file", body("    extends: {file: /etc/other.yml, service: web}\n"),
       notAllowed("services.web.extends", "file", "compose would read that host file")},
      {"extends within the file", "services:\n  base:\n    image: x\n  web:\n    extends: {service: base}\n",
       notAllowed("services.web", "extends", merges)},
      {"extends as a text", "services:\n  base:\n    image: x\n  web:\n    extends: base\n",
       notAllowed("services.web", "extends", merges)},
      {"a credential spec's file", body("    credential_spec: {file: spec.json}\n"),
       notAllowed("services.web.credential_spec", "file", "a Windows engine would read that host file")},
      {"a seccomp profile's file", body("    security_opt: [\"seccomp=/etc/profile.json\"]\n"),
       seccompFile("seccomp=/etc/profile.json")},
      {"a seccomp profile's file after a colon", body("    security_opt: [\"seccomp:profile.json\"]\n"),
       seccompFile("seccomp:profile.json")},
      {"a seccomp profile's file named like unconfined", body("    security_opt: [\"seccomp=unconfined \"]\n"),
       seccompFile("seccomp=unconfined ")},
      {"a seccomp profile's file behind a literal dollar", body("    security_opt: [\"seccomp=/a$$b\"]\n"),
       seccompFile("seccomp=/a$$b")},
      // compose fills in the "$" before it reads the option.
      {"a seccomp profile's file as a default", body("    security_opt: [\"${S:-seccomp=/etc/p.json}\"]\n"),
       filledIn("${S:-seccomp=/etc/p.json}")},
      {"seccomp's key as a default", body("    security_opt: [\"${K:-seccomp}=/etc/p.json\"]\n"),
       filledIn("${K:-seccomp}=/etc/p.json")},
      {"an option the env file sets", body("    security_opt: [\"$TESSAL_SET\"]\n"), filledIn("$TESSAL_SET")},
      {"a bind mount", body("    volumes: [\"/var/run/docker.sock:/var/run/docker.sock\"]\n"), kHostBind},
      {"a bind mount in the long form", mount("{type: bind, source: /, target: /h}"),
       "compose body: services.web.volumes[0].type must be \"volume\" or \"tmpfs\" (the others reach the host)"},
      {"a bind through a volume's driver_opts",
       body("    volumes: [\"data:/d\"]\n", "volumes:\n  data: {driver_opts: {type: none, o: bind, device: /}}\n"),
       notAllowed("volumes.data", "driver_opts", "a driver's options can mount the host's files")},
  };
  // Each body is read once and checked both ways. Both verdicts must equal the same want, so none
  // of these keys depends on whether the template pins its images.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tree = ReadComposeBody(row.body);
    ASSERT_TRUE(tree) << tree.error().message();
    // The pinned run comes first; SCOPED_TRACE tells which of the two checks failed.
    for (bool pinned : {true, false}) {
      SCOPED_TRACE(pinned ? "pinned" : "unpinned");
      auto got = pinned ? CheckPinnedComposeTree(*tree, kDollarVariables) : CheckComposeTree(*tree, kDollarVariables);
      EXPECT_EQ(got ? std::string("accepted") : got.error().message(), row.want.empty() ? "accepted" : row.want);
    }
  }
}

// A pinned template is read in compose's current format only, with the keys
// docker-compose 1.29 knows: in the first format every top-level key is a
// service, and later versions read host files through keys 1.29 lacks.
TEST(ComposePolicyTest, PinnedTemplatesKeepToTheKeysComposeReads) {
  // A pinned template with no services mapping fails here before any key is looked at, even when a
  // top-level service would bind the host's root.
  const std::string services = "compose body: services is required and must be a mapping";
  // Reason for keys compose 1.29 does not read, here the ones that would take content from a file
  // or compose's environment.
  const std::string notCompose = "not a key of the compose file docker-compose 1.29 reads";
  // The last row shows what the pinned check takes though the closed table refuses it: privileged,
  // devices, seccomp=unconfined, a registry credential spec and x- keys, since none names a host
  // path.
  const Row rows[] = {
      {"a service at the top level", "web:\n  image: x\n  volumes: [\"/:/h\"]\n", services},
      {"empty services beside one", "services: {}\nweb:\n  image: x\n", services},
      {"a version that is a mapping",
       "version: {image: x}\nservices:\n  image: x\n  volumes: [\"/var/run/docker.sock:/s\"]\n",
       "compose body: version must be a text such as \"3.8\" (format 2 or 3)"},
      {"a service that is not a mapping", "services:\n  web: nginx\n", "compose body: services.web must be a mapping"},
      {"another file included", body("", "include: [other.yml]\n"),
       "compose body: top-level key \"include\" is not allowed — " + std::string(kUnknownKey)},
      {"labels from a file", body("    label_file: ./labels\n"), notAllowed("services.web", "label_file", notCompose)},
      {"a secret from compose's environment", body("", "secrets:\n  s: {environment: DOCKER_HOST}\n"),
       notAllowed("secrets.s", "environment", notCompose)},
      {"a config's inline content", body("", "configs:\n  c: {content: x}\n"),
       notAllowed("configs.c", "content", notCompose)},
      {"what names no host path",
       "version: \"3.8\"\nx-any: 1\n" +
           body("    privileged: true\n    devices: [\"/dev/fuse:/dev/fuse\"]\n    secrets: [s]\n"
                "    security_opt: [\"seccomp=unconfined\"]\n    credential_spec: {registry: x}\n    x-a: 1\n",
                "secrets:\n  s: {external: true}\nconfigs:\n  c: {external: true}\n"),
       ""},
  };
  expectPinnedVerdicts(rows);
}

// ---- compose's own reading of the written file -----------------------------

// Pieces of the scalars of the fuzz bodies: YAML's indicators, spellings that
// YAML 1.1 and 1.2 type differently, and the characters readers take for a
// line end or refuse, each written in the body as an escape.
const std::vector<std::string>& fuzzPieces() {
  // Pieces are placed inside double quotes. Backslash forms are YAML escapes the reader decodes,
  // while "€" and the emoji go in as UTF-8 bytes. The vector is built once and shared by all
  // draws.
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
  // Written unquoted, so the reader types them: "", "~" and "null" read as null, the three true
  // and False spellings as booleans. scalar drops a spelling the caller's Plain kind refuses.
  static const std::vector<std::string> plain = {
      "true", "False", "TRUE", "~", "null", "", "0", "-7", "12", "0x1F", "0o17", "3.5", "3.0", "-0.0", "1e3",
      "1e22", "0.1", "1e-7", "5e-324", "1.7976931348623157e308", "18446744073709551615", "-9223372036854775808",
      "plain text", "yes", "off", "0755", "1:20", "2001-12-14",
  };
  return plain;
}

// Builds one random body with web's environment, command, labels and x- keys. Every value comes
// from the generator passed in, so the run of bodies depends on the seed and on the order of
// calls.
class FuzzBody {
 public:
  // Holds the generator by reference: it must outlive this object, and each draw advances it for
  // the next FuzzBody too.
  explicit FuzzBody(std::mt19937_64& random) : random_(random) {}

  // The anchor &d on x-tessal-data and the alias *d under x-copy put one random value in two
  // places. The comment lines before and after the value must leave both readings alike.
  std::string build() {
    std::string body = "# a fuzz body\nx-tessal-data: &d " + value(0) + "  # after the value\nservices:\n  web:\n";
    body += "    image: busybox\n    environment:\n";
    // compose takes texts, numbers and null in environment and labels, and
    // only texts in a command; a null environment entry takes a value of
    // compose's, which the policy refuses for a name the env file does not set.
    for (int i = 0; i < 3; ++i) {
      // Keys K0_ to K2_ plus a letter never repeat within the mapping. Plain::value keeps booleans
      // and nulls out, since environment refuses true and a null entry needs a name the env file
      // sets.
      body += "      K" + std::to_string(i) + "_" + word() + ": " + scalar(true, Plain::value) + "\n";
    }
    // Plain::none makes both items quoted texts, as command items must be texts. ${X:-y} may still
    // end them, since compose fills in a command.
    body += "    command: [" + scalar(true, Plain::none) + ", " + scalar(true, Plain::none) + "]\n    labels:\n";
    for (int i = 0; i < 2; ++i) {
      // quoted(false) opens the key, and the index and closing quote end it, e.g. "\t0". The two
      // keys therefore differ, and neither is made only of line breaks. Values may be null but
      // never a boolean or a "$".
      body += "      " + quoted(false) + std::to_string(i) + "\": " + scalar(false, Plain::notBoolean) + "\n";
    }
    // A second random value under a service's x- key, with no "$" and at most three collections
    // deep.
    body += "    x-f: " + value(0) + "\n    x-copy: *d\n";
    return body;
  }

 private:
  // Uniform over 0 to n - 1. Each caller passes a count of 1 or more.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  // One letter from a to z.
  std::string word() { return std::string(1, static_cast<char>('a' + pick(26))); }

  // An open double-quoted scalar of pieces; "$" only where compose fills
  // variables into the container's own environment and command.
  std::string quoted(bool dollars) {
    // Returns without the closing quote so callers can append before closing, as the label keys
    // do. From 0 to 5 pieces, so an empty text is possible.
    std::string out = "\"";
    const size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) out += fuzzPieces()[pick(fuzzPieces().size())];
    // A third of the texts that may hold dollars end in ${X:-y}, a default compose fills in and
    // the policy accepts.
    if (dollars && pick(3) == 0) out += "${X:-y}";
    return out;
  }

  // Any plain scalar, none that is a boolean, none that is a boolean or
  // null, or none at all.
  enum class Plain { any, notBoolean, value, none };

  // When plain scalars are allowed, one draw in three tries a spelling, kept only if the Plain
  // kind admits it; otherwise the result is a quoted text. E.g. with Plain::notBoolean "null"
  // stays, but "TRUE" falls back to a quoted text.
  std::string scalar(bool dollars, Plain plain = Plain::any) {
    if (plain != Plain::none && pick(3) == 0) {
      const std::string& spelling = fuzzPlainScalars()[pick(fuzzPlainScalars().size())];
      const bool boolean = spelling == "true" || spelling == "False" || spelling == "TRUE";
      const bool null = spelling == "~" || spelling == "null" || spelling.empty();
      // any admits every spelling, notBoolean refuses the booleans, and value refuses booleans and
      // nulls.
      if (plain == Plain::any || (!boolean && (plain != Plain::value || !null))) return spelling;
    }
    return quoted(dollars) + "\"";
  }

  std::string value(int depth) {
    // Below depth 3 one pick in three is a scalar and the others a flow list or flow mapping; at
    // depth 3 it is always a scalar. So a value nests at most three collections deep.
    const size_t kind = depth < 3 ? pick(3) : 0;
    if (kind == 0) return scalar(false);
    // From 0 to 3 members, so empty [] and {} appear too.
    const size_t n = pick(4);
    std::string out = kind == 1 ? "[" : "{";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ", ";
      // Each key ends in k and the member's index, so keys within one mapping are distinct.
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
// as its "config -q" reads it (the function that command calls), all in one
// process: compose takes a second and more to start, and the bodies are
// hundreds. Prints the names it refuses, its message in NAME.compose.
constexpr const char* kComposeConfig = R"(
import sys, traceback
from compose.cli.command import get_config_from_options
for name in sys.argv[1:]:
    try:
        get_config_from_options('.', {'--file': [name + '.yml']})
        message = ''
    except Exception as e:
        message = getattr(e, 'msg', '') or traceback.format_exc()
        print(name)
    with open(name + '.compose', 'w', encoding='utf-8', errors='replace') as f: f.write(message)
)";

// For every body the policy accepts, the file the driver writes, read by
// compose's own YAML reader, is the tree the policy checked, and compose
// takes it.
TEST(ComposePolicyTest, ComposeReadsTheWrittenFileAsTheCheckedTree) {
  // Names go with bodies so a failure can say which row or fuzz number read differently.
  std::vector<std::pair<std::string, std::string>> bodies;
  for (const auto& row : policyRows()) {
    // Only accepted rows are written; a refused row has no checked tree to compare with.
    if (row.want.empty()) bodies.emplace_back(row.name, row.body);
  }
  // Keys near the length readers take, of characters written as they are.
  std::string accents;
  // Each é is two bytes of UTF-8, so 500 of them make 1,000 bytes.
  for (int i = 0; i < 500; ++i) accents += "\u00e9";
  // A key of 1,022 ASCII bytes.
  bodies.emplace_back("an environment name of 1,022 letters",
                      body("    environment:\n      " + std::string(1022, 'A') + ": x\n"));
  // substr counts bytes: 342 bytes are 171 accents, and 1,000 bytes are all 500, under the
  // reader's 1,024-byte key length.
  bodies.emplace_back("171 accents in a label key", body("    labels:\n      " + accents.substr(0, 342) + ": x\n"));
  // The agent's reader takes keys of up to 1,024 bytes in the body.
  bodies.emplace_back("500 accents in a label key", body("    labels:\n      " + accents.substr(0, 1000) + ": x\n"));
  // Accepted dollar forms join the bodies that compose must read as checked.
  for (const auto& row : dollarRows()) {
    if (row.want.empty()) bodies.emplace_back(row.name, dollarBody(row));
  }
  // A fixed seed gives the same 300 bodies on every run, so a failing fuzz body can be rebuilt
  // from its number.
  std::mt19937_64 random(20240601);
  // A fresh FuzzBody per body, each drawing further from the one generator.
  for (int i = 0; i < 300; ++i) bodies.emplace_back("fuzz " + std::to_string(i), FuzzBody(random).build());

  // The directory holds the env file, a .yml and a .json per body, and compose's messages; the
  // scripts run inside it.
  tt::TempDir dir;
  // compose reads the env file beside the compose file.
  tt::writeText(dir.path() / ".env", EnvFileText(kDollarVariables));
  // One Python process gets every stem as an argument. Each stem is the body's index, so a printed
  // line maps back to bodies[i].
  std::vector<std::string> args{"/usr/bin/python3", "-c", kReadAsCompose};
  for (size_t i = 0; i < bodies.size(); ++i) {
    const auto& [name, body] = bodies[i];
    // Every body must pass the policy; the tree it returns is what the driver writes.
    auto tree = ValidateComposeBody(body, kDollarVariables);
    ASSERT_TRUE(tree) << name << ": " << tree.error().message() << "\n" << body;
    // composeFileText gives the file text the driver writes, and tree->dump() gives the checked
    // tree as JSON, the reading the YAML must match.
    auto text = composeFileText(*tree);
    ASSERT_TRUE(text) << name << ": " << text.error().message() << "\n" << body;
    const fs::path stem = dir.path() / std::to_string(i);
    tt::writeText(stem.string() + ".yml", *text);
    tt::writeText(stem.string() + ".json", tree->dump());
    args.push_back(stem.string());
  }
  auto ran = tt::runProgram(args, dir.path());
  // A nonzero status means the script itself failed; differences come as printed names, not as a
  // status.
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::istringstream out(ran.out);
  for (std::string stem; std::getline(out, stem);) {
    // Each printed line is a full stem path, and its file name is the index written above.
    const size_t i = std::stoul(fs::path(stem).filename().string());
    ADD_FAILURE() << bodies[i].first << " reads differently:\n" << bodies[i].second << "\nwritten as:\n"
                  << tt::readText(stem + ".yml");
  }

  // The "$" forms the policy refuses, written as they would be: compose
  // refuses each too, but for the few it reads otherwise than other compose
  // versions.
  const auto dollars = dollarRows();
  // Refused dollar forms are written from ReadComposeBody's tree, skipping the policy, so compose
  // sees the form the policy refused. Their stems are named dollarN to keep them apart from the
  // accepted bodies' numbers.
  for (size_t i = 0; i < dollars.size(); ++i) {
    if (dollars[i].want.empty()) continue;
    auto tree = ReadComposeBody(dollarBody(dollars[i]));
    ASSERT_TRUE(tree) << dollars[i].name;
    auto text = composeFileText(*tree);
    ASSERT_TRUE(text) << dollars[i].name;
    tt::writeText((dir.path() / ("dollar" + std::to_string(i))).string() + ".yml", *text);
  }

  // One compose run reads them all: each body the policy accepts is one
  // compose accepts, and the "$" forms above go as they should.
  std::vector<std::string> config{"/usr/bin/python3", "-c", kComposeConfig};
  // Accepted bodies first, then the refused dollar forms, all in one compose run.
  for (size_t i = 0; i < bodies.size(); ++i) config.push_back((dir.path() / std::to_string(i)).string());
  for (size_t i = 0; i < dollars.size(); ++i) {
    if (!dollars[i].want.empty()) config.push_back((dir.path() / ("dollar" + std::to_string(i))).string());
  }
  // kComposeConfig prints each stem compose refuses and writes its message beside it; the messages
  // are read back only for failures.
  auto checked = tt::runProgram(config, dir.path());
  ASSERT_EQ(checked.status, 0) << checked.err;
  std::set<std::string> refused;
  std::istringstream refusedNames(checked.out);
  // Stems are stored by file name, matching the keys used below: an index or dollarN.
  for (std::string stem; std::getline(refusedNames, stem);) refused.insert(fs::path(stem).filename().string());
  for (size_t i = 0; i < bodies.size(); ++i) {
    // An accepted body that compose refuses fails, with compose's message, the body and the
    // written file.
    if (!refused.contains(std::to_string(i))) continue;
    const std::string stem = (dir.path() / std::to_string(i)).string();
    ADD_FAILURE() << bodies[i].first << " is refused by docker-compose:\n" << tt::readText(stem + ".compose")
                  << "\nbody:\n" << bodies[i].second << "\nwritten as:\n" << tt::readText(stem + ".yml");
  }
  for (size_t i = 0; i < dollars.size(); ++i) {
    if (dollars[i].want.empty()) continue;
    SCOPED_TRACE(dollars[i].name);
    const std::string stem = "dollar" + std::to_string(i);
    // A refused dollar form must be refused by compose too, unless stricterThanCompose, in which
    // case compose must accept it; either mismatch fails and shows compose's message.
    EXPECT_EQ(refused.contains(stem), !dollars[i].stricterThanCompose)
        << tt::readText((dir.path() / stem).string() + ".compose");
  }
}

// The merge key takes its bind mount from an alias of x-tessal-data.
TEST(ComposePolicyTest, MergeKeysAreRefusedWhereverTheyHide) {
  // The compose tool would merge a bind mount into this volume entry.
  auto got = ValidateComposeBody(
      "x-tessal-data: &bind {type: bind, source: /}\nservices:\n  web:\n    image: x\n    volumes:\n"
      "      - <<: *bind\n        target: /h\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), R"(compose body: YAML parse error: yaml: line 6, column 9: merge key "<<" is not allowed)");
}

TEST(ComposePolicyTest, AliasedCopiesAreRefusedWhileRead) {
  // The body stays under 17,000 bytes, so the refusal must come from what its aliases expand to,
  // over the 4,194,304 bytes the message names.
  const std::string bomb = body("", "x-tessal-data:\n" + tt::aliasedCopies("  "));
  ASSERT_LT(bomb.size(), 17000u);
  Result<nlohmann::json> got;
  // costOf measures the time taken and the peak memory growth of the call.
  auto cost = tt::costOf([&] { got = ValidateComposeBody(bomb); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "compose body: YAML parse error: yaml: document expands to more than 4194304 bytes");
  // Under a second, scaled to the machine, and under 64 MiB of growth: the expansion must be cut
  // off while reading, not after building the copies.
  EXPECT_LT(cost.took, tt::scaled(std::chrono::seconds(1)));
  EXPECT_LT(cost.peakGrowthKiB, 64 * 1024);
}

TEST(ComposePolicyTest, ParseErrorNamesTheReader) {
  // An unclosed flow list. Only the prefix is compared, since the rest of the message is the
  // reader's own wording.
  auto got = ValidateComposeBody("services: [unclosed\n");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("compose body: YAML parse error: yaml: ")) << got.error().message();
}

}  // namespace
}  // namespace tessal::compose
