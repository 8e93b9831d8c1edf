/*
 * Tests ParseSpec, Spec::Validate, DetectFlavor, validateFilePath and downloadHostsFrom through
 * tables of rows. Three builders return a valid document for each flavour, and row lambdas start
 * from a fresh copy and edit one member. The result is dumped to text and parsed against a
 * two-entry host list. Error rows match by substring, so a row may pin a whole message or only its
 * stable tail, and valid rows expect a value.
 */
#include "agent/internal/runtime/system/spec.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace tessal::system {
namespace {

using nlohmann::json;

// One allowed host carries a port and one does not; the URL rows show that a host must match an
// entry exactly, port included.
const DownloadHosts kHosts{"127.0.0.1:8443", "localhost"};
// A well-formed digest, the prefix plus 64 lower-case hex digits; the digest rows vary its case,
// length, characters and prefix.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The valid host-service document that every host() row edits: its URL uses the listed host with
// its port, archive is tgz and data_dir is a clean absolute path.
json hostService() {
  return {{"host_service",
           {{"kind", "llm"},
            {"binary", "ollama"},
            {"binary_url", "https://127.0.0.1:8443/ollama.tgz"},
            {"binary_digest", kDigest},
            {"archive", "tgz"},
            {"args", {"serve"}},
            {"env", {{"OLLAMA_HOST", "127.0.0.1:11434"}}},
            {"data_dir", "/var/lib/tessal/ollama"}}},
          {"services", {{{"name", "api"}, {"target_type", "host_port"}, {"target_port", 11434}}}},
          {"exclusivity_group", "gpu"}};
}

// A valid managed document with no kind, archive, args or env, so those members may be left out;
// its ports include both ends of the range, 1 and 65535.
json managedService() {
  return {{"managed_service",
           {{"binary", "mediamtx"},
            {"binary_url", "https://localhost/mediamtx"},
            {"binary_digest", kDigest},
            {"hardware", {{"groups", {"video", "render", "input"}}, {"devices", {"/dev/video*", "/dev/dri/*"}}}},
            {"listen_ports", {1, 8554, 65535}}}}};
}

// A valid kiosk: an empty kiosk object plus one file inside the kiosk folder, which kiosk files
// must stay in.
json kiosk() { return {{"kiosk", json::object()}, {"files", {{{"path", "/etc/tessal/kiosk/url"}, {"content", "x"}}}}}; }

// The whole host-service document survives parsing member by member, including services and
// exclusivity_group, which sit outside the flavour.
TEST(ParseSystemSpec, ReadsTheHostServiceFlavour) {
  auto spec = ParseSpec(hostService().dump(), kHosts);
  ASSERT_TRUE(spec.has_value()) << spec.error().message();
  ASSERT_TRUE(spec->hostService.has_value());
  // Exactly one flavour is set after parsing.
  EXPECT_FALSE(spec->managedService || spec->kiosk);
  const auto& h = *spec->hostService;
  EXPECT_EQ(h.kind, "llm");
  EXPECT_EQ(h.binary, "ollama");
  EXPECT_EQ(h.binaryUrl, "https://127.0.0.1:8443/ollama.tgz");
  EXPECT_EQ(h.binaryDigest, kDigest);
  EXPECT_EQ(h.archive, "tgz");
  EXPECT_EQ(h.args, std::vector<std::string>{"serve"});
  EXPECT_EQ(h.env.at("OLLAMA_HOST"), "127.0.0.1:11434");
  EXPECT_EQ(h.dataDir, "/var/lib/tessal/ollama");
  ASSERT_EQ(spec->services.size(), 1u);
  EXPECT_EQ(spec->services[0].name, "api");
  EXPECT_EQ(spec->services[0].targetType, "host_port");
  EXPECT_EQ(spec->services[0].targetPort, 11434);
  EXPECT_EQ(spec->exclusivityGroup, "gpu");
}

// The managed flavour keeps its optional hardware record and its integer ports.
TEST(ParseSystemSpec, ReadsTheManagedFlavour) {
  auto spec = ParseSpec(managedService().dump(), kHosts);
  ASSERT_TRUE(spec.has_value()) << spec.error().message();
  ASSERT_TRUE(spec->managedService && spec->managedService->hardware);
  // Device strings are kept as written, glob characters and list order included.
  EXPECT_EQ(spec->managedService->hardware->devices, (std::vector<std::string>{"/dev/video*", "/dev/dri/*"}));
  EXPECT_EQ(spec->managedService->listenPorts, (std::vector<int64_t>{1, 8554, 65535}));
}

TEST(ParseSystemSpec, DecodingErrors) {
  struct Row {
    const char* name;
    std::string text;
    const char* wantError;
  };
  // Every row but the last fails while decoding and carries the parse prefix; the top-level null
  // decodes and then fails the flavour rule.
  const Row rows[] = {
      {"not JSON", "unit", "parse system spec: invalid character 'u' looking for beginning of value"},
      {"array", "[]", "parse system spec: json: cannot unmarshal array into Go value of type"},
      {"flavour not an object", R"({"kiosk":5})", "parse system spec: json: cannot unmarshal number into Go value"},
      {"listen port with fraction", R"({"managed_service":{"listen_ports":[80.5]}})",
       "parse system spec: json: cannot unmarshal number 80.5"},
      {"args not a list", R"({"host_service":{"args":"serve"}})",
       "parse system spec: json: cannot unmarshal string into field args"},
      {"white space is not empty", " ", "parse system spec: unexpected end of JSON input"},
      {"top-level null decodes to nothing", "null",
       "system spec: exactly one of host_service, managed_service or kiosk is required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ParseSpec(row.text, kHosts);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(row.wantError), std::string::npos) << got.error().message();
  }

  // The empty text is checked on its own because its error is the sentinel itself: is() matches it
  // and the message has no prefix.
  auto empty = ParseSpec("", kHosts);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(is(empty.error(), ErrEmptySpec));
  EXPECT_EQ(empty.error().message(), "empty system spec");
}

// Keys match exactly first and otherwise without regard to case, both at the top level and inside
// a flavour.
TEST(ParseSystemSpec, KeysMatchWithoutRegardToCase) {
  json doc = hostService();
  // The originals are erased, so only the case-insensitive match can find the renamed keys.
  doc["HOST_SERVICE"] = doc["host_service"];
  doc.erase("host_service");
  doc["HOST_SERVICE"]["Binary"] = doc["HOST_SERVICE"]["binary"];
  doc["HOST_SERVICE"].erase("binary");
  auto spec = ParseSpec(doc.dump(), kHosts);
  ASSERT_TRUE(spec.has_value()) << spec.error().message();
  EXPECT_EQ(spec->hostService->binary, "ollama");
}

// Each row gives a document builder and the expected error substring, or nullptr for a valid spec;
// several rows also pin which rule is checked first.
TEST(ValidateSystemSpec, Rules) {
  struct Row {
    const char* name;
    std::function<json()> doc;
    const char* wantError;  // nullptr: valid
  };
  // Turns an edit of host_service into a builder that starts from a fresh copy on every call, so
  // rows never share a document.
  auto host = [](std::function<void(json&)> edit) {
    return [edit] {
      json d = hostService();
      edit(d["host_service"]);
      return d;
    };
  };
  // The same for managed_service.
  auto managed = [](std::function<void(json&)> edit) {
    return [edit] {
      json d = managedService();
      edit(d["managed_service"]);
      return d;
    };
  };
  // Replaces the files member of an already built document.
  auto withFiles = [](json d, json files) {
    d["files"] = std::move(files);
    return d;
  };
  const Row rows[] = {
      {"host service", hostService, nullptr},
      {"managed service", managedService, nullptr},
      {"kiosk", kiosk, nullptr},
      {"null flavour counts as absent",
       [] {
         // A null kiosk beside a host service counts as absent, leaving exactly one flavour.
         json d = hostService();
         d["kiosk"] = nullptr;
         return d;
       },
       nullptr},
      {"plain program without archive", host([](json& h) {
         // Without archive the binary is a plain program, yet its URL must still name an allowed
         // host.
         h.erase("archive");
         h["binary_url"] = "https://localhost/o";
       }),
       nullptr},
      {"scheme in capitals", host([](json& h) { h["binary_url"] = "HTTPS://127.0.0.1:8443/o"; }), nullptr},
      {"URL with query and fragment", host([](json& h) { h["binary_url"] = "https://localhost?v=1#x"; }), nullptr},

      {"withdrawn unit_name wins over everything",
       [] {
         // The withdrawn member is refused before flavours are counted: this document has two
         // flavours yet gets the withdrawn-flavour error.
         json d = hostService();
         d["unit_name"] = "x.service";
         d["kiosk"] = json::object();
         return d;
       },
       "system spec: the free-form unit_name/unit_template flavor was withdrawn (spec v2.8) \u2014 use "
       "managed_service"},
      {"withdrawn unit_template",
       [] {
         // unit_template alone brings the same error, even beside a valid kiosk.
         json d = kiosk();
         d["unit_template"] = "t";
         return d;
       },
       "system spec: the free-form unit_name/unit_template flavor was withdrawn (spec v2.8) \u2014 use "
       "managed_service"},
      {"host service and kiosk",
       [] {
         // Two flavours fail the exactly-one rule.
         json d = hostService();
         d["kiosk"] = json::object();
         return d;
       },
       "system spec: exactly one of host_service, managed_service or kiosk is required"},
      {"no flavour",
       [] {
         // No flavour at all fails the same rule.
         return json{{"files", json::array()}};
       },
       "system spec: exactly one of host_service, managed_service or kiosk is required"},

      {"file path with line feed",
       [=] {
         // A line feed is refused before the other path rules; the message quotes the path with
         // its escape sequence.
         return withFiles(hostService(), {{{"path", "/etc/tessal/a\nb"}}});
       },
       R"(system spec: file path "/etc/tessal/a\nb" contains control characters)"},
      {"relative file path",
       [=] {
         // A path must start with a slash.
         return withFiles(hostService(), {{{"path", "etc/tessal/a"}}});
       },
       R"(system spec: file path "etc/tessal/a" must be absolute)"},
      {"file path with dot-dot",
       [=] {
         // A dot-dot segment makes a path non-canonical even when it begins with an allowed
         // prefix.
         return withFiles(hostService(), {{{"path", "/etc/tessal/../passwd"}}});
       },
       R"(system spec: file path "/etc/tessal/../passwd" is not in canonical form)"},
      {"file path with trailing slash",
       [=] {
         // A trailing slash also makes the path non-canonical.
         return withFiles(hostService(), {{{"path", "/opt/tessal/x/"}}});
       },
       R"(system spec: file path "/opt/tessal/x/" is not in canonical form)"},
      {"file path outside prefixes",
       [=] {
         // A canonical absolute path must still begin with one of the three prefixes named in the
         // message.
         return withFiles(hostService(), {{{"path", "/etc/passwd"}}});
       },
       R"(system spec: file path "/etc/passwd" is outside the allowed prefixes [/etc/tessal/ /var/lib/tessal/ /opt/tessal/])"},
      {"prefix without its slash",
       [=] {
         // Prefixes are compared with their trailing slash, so a name that only starts like a
         // prefix directory is refused.
         return withFiles(hostService(), {{{"path", "/opt/tessalx"}}});
       },
       R"(system spec: file path "/opt/tessalx" is outside the allowed prefixes [/etc/tessal/ /var/lib/tessal/ /opt/tessal/])"},
      {"empty file path skipped",
       [=] {
         // A file with an empty path is skipped rather than refused, and so is the second file
         // here, which has no path member at all.
         return withFiles(hostService(), {{{"path", ""}}, {{"mode", "0644"}}});
       },
       nullptr},
      {"kiosk file outside kiosk folder",
       [=] {
         // Kiosk files have a stricter rule: an allowed prefix is not enough, the path must lie
         // inside the kiosk folder.
         return withFiles(kiosk(), {{{"path", "/etc/tessal/other"}}});
       },
       R"(kiosk spec: file path "/etc/tessal/other" must live under /etc/tessal/kiosk/)"},

      {"program not on the list", host([](json& h) { h["binary"] = "curl"; }),
       R"(host service: binary "curl" not allowed)"},
      {"program in capitals", host([](json& h) { h["binary"] = "Ollama"; }),
       R"(host service: binary "Ollama" not allowed)"},
      {"managed program as host service", host([](json& h) { h["binary"] = "mediamtx"; }),
       R"(host service: binary "mediamtx" not allowed)"},
      {"host program as managed service", managed([](json& m) { m["binary"] = "ollama"; }),
       R"(managed service: binary "ollama" not allowed)"},
      {"no URL", host([](json& h) { h.erase("binary_url"); }),
       "host service: binary_url and binary_digest are required"},
      {"no digest", managed([](json& m) { m["binary_digest"] = ""; }),
       "managed service: binary_url and binary_digest are required"},
      {"digest in upper-case hex", host([](json& h) { h["binary_digest"] = "sha256:" + std::string(64, 'A'); }),
       "host service: binary_digest \"sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\" must "
       "be "
       "sha256:<64 hex>"},
      {"digest of non-hex characters", host([](json& h) { h["binary_digest"] = "sha256:" + std::string(64, 'z'); }),
       "host service: binary_digest \"sha256:zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\" must "
       "be "
       "sha256:<64 hex>"},
      {"digest one digit short", host([](json& h) { h["binary_digest"] = "sha256:" + std::string(63, 'a'); }),
       "\" must be sha256:<64 hex>"},
      {"managed digest in upper-case hex",
       managed([](json& m) { m["binary_digest"] = "sha256:" + std::string(63, 'a') + "F"; }),
       "managed service: binary_digest \"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaF\" "
       "must be "
       "lowercase hex"},
      {"managed digest with another prefix",
       managed([](json& m) { m["binary_digest"] = "sha512:" + std::string(64, 'a'); }),
       "managed service: binary_digest \"sha512:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\" "
       "must be "
       "sha256:<64 hex>"},
      {"zip archive", host([](json& h) { h["archive"] = "zip"; }),
       R"(host service: archive "zip" not supported (only "tgz"))"},
      {"http URL", host([](json& h) { h["binary_url"] = "http://127.0.0.1:8443/o"; }),
       R"(host service: binary_url "http://127.0.0.1:8443/o" must be https and in [127.0.0.1:8443 localhost])"},
      {"allowed host with another port", host([](json& h) { h["binary_url"] = "https://localhost:443/o"; }),
       R"(host service: binary_url "https://localhost:443/o" must be https and in [127.0.0.1:8443 localhost])"},
      {"allowed host without its port", host([](json& h) { h["binary_url"] = "https://127.0.0.1/o"; }),
       "must be https and in"},
      {"host outside the list", managed([](json& m) { m["binary_url"] = "https://example.com/m"; }),
       R"(managed service: binary_url "https://example.com/m" must be https and in [127.0.0.1:8443 localhost])"},
      {"credentials before the host", host([](json& h) { h["binary_url"] = "https://user:pw@localhost/o"; }),
       "must be https and in"},
      {"host in capitals", host([](json& h) { h["binary_url"] = "https://LOCALHOST/o"; }), "must be https and in"},
      {"no authority", host([](json& h) { h["binary_url"] = "https:localhost/o"; }), "must be https and in"},
      {"bad percent escape", host([](json& h) { h["binary_url"] = "https://localhost/%zz"; }), "must be https and in"},
      {"control character in URL", host([](json& h) { h["binary_url"] = "https://localhost/a\tb"; }),
       "must be https and in"},
      {"argument with line feed", host([](json& h) {
         // Each argument is checked for control characters; here the second one fails.
         h["args"] = {"serve", "a\nb"};
       }),
       R"(host service: arg "a\nb" contains control characters)"},
      {"argument with NUL", managed([](json& m) { m["args"] = {std::string("a\0b", 3)}; }),
       R"(managed service: arg "a\x00b" contains control characters)"},
      {"env key with =", host([](json& h) {
         // A key holding = is refused with the same control-character message.
         h["env"] = {{"A=B", "x"}};
       }),
       R"(host service: env key/value for "A=B" contains control characters)"},
      {"empty env key", host([](json& h) {
         // An empty key is refused the same way.
         h["env"] = {{"", "x"}};
       }),
       R"(host service: env key/value for "" contains control characters)"},
      {"env value with carriage return", managed([](json& m) {
         // A bad value is reported under its key; the value itself is not quoted.
         m["env"] = {{"K", "a\rb"}};
       }),
       R"(managed service: env key/value for "K" contains control characters)"},
      {"data_dir not clean", host([](json& h) { h["data_dir"] = "/var/x/../y"; }),
       R"(host service: data_dir "/var/x/../y" must be a clean absolute path)"},
      {"data_dir relative", host([](json& h) { h["data_dir"] = "relative/dir"; }),
       R"(host service: data_dir "relative/dir" must be a clean absolute path)"},
      {"data_dir with trailing slash", host([](json& h) { h["data_dir"] = "/data/"; }),
       R"(host service: data_dir "/data/" must be a clean absolute path)"},
      {"data_dir with line feed", host([](json& h) { h["data_dir"] = "/data\n"; }),
       R"(host service: data_dir "/data\n" must be a clean absolute path)"},
      {"hardware group", managed([](json& m) {
         // Every group must be on the fixed allow-list, and the first one outside it is named.
         m["hardware"]["groups"] = {"video", "audio"};
       }),
       R"(managed service: hardware group "audio" not allowed)"},
      {"hardware device matched by a glob is still refused",
       managed([](json& m) { m["hardware"]["devices"] = {"/dev/video0"}; }),
       R"(managed service: hardware device "/dev/video0" not allowed)"},
      {"groups checked before devices", managed([](json& m) {
         // Both lists are bad here, and only the group error is reported.
         m["hardware"] = {{"groups", {"audio"}}, {"devices", {"/dev/sda"}}};
       }),
       R"(managed service: hardware group "audio" not allowed)"},
      {"listen port zero", managed([](json& m) {
         // Ports are checked in order, so 0 is reported even after a valid port.
         m["listen_ports"] = {80, 0};
       }),
       "managed service: listen port 0 out of range"},
      {"listen port above range", managed([](json& m) { m["listen_ports"] = {65536}; }),
       "managed service: listen port 65536 out of range"},
      {"first failure wins", host([](json& h) {
         // Two rules fail; archive is checked before args, so only the archive error comes back.
         h["archive"] = "zip";
         h["args"] = {"a\nb"};
       }),
       R"(host service: archive "zip" not supported (only "tgz"))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each builder runs anew and its text goes through ParseSpec, so every row exercises decoding
    // and validation together.
    auto got = ParseSpec(row.doc().dump(), kHosts);
    if (row.wantError == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      // A substring match lets a row check only the stable part of a message.
      EXPECT_NE(got.error().message().find(row.wantError), std::string::npos) << got.error().message();
    }
  }
}

// The default list accepts a release download URL on a public host, while the two-entry list used
// by the other rows refuses the same document.
TEST(ValidateSystemSpec, DefaultHostsAcceptTheMakersDownloads) {
  json doc = hostService();
  doc["host_service"]["binary_url"] =
      "https://github.com/ollama/ollama/releases/download/v0.5.0/ollama-linux-amd64.tgz";
  EXPECT_TRUE(ParseSpec(doc.dump(), defaultDownloadHosts()).has_value());
  auto refused = ParseSpec(doc.dump(), kHosts);
  ASSERT_FALSE(refused.has_value());
  // The refusal message lists the allowed hosts in the order they were given.
  EXPECT_NE(refused.error().message().find("must be https and in [127.0.0.1:8443 localhost]"), std::string::npos);
}

// DetectFlavor decodes but never validates, so extra flavours or a withdrawn member still give a
// name; only empty or undecodable text gives "".
TEST(DetectFlavor, NamesTheFlavourOfTextsThatNeedNotValidate) {
  struct Row {
    const char* name;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      {"kiosk wins over host service", R"({"kiosk":{},"host_service":{}})", "kiosk"},
      {"managed wins over host service", R"({"managed_service":{},"host_service":{"binary":"x"}})", "managed"},
      {"host service", R"({"host_service":{}})", "host_service"},
      {"null kiosk is absent", R"({"kiosk":null,"host_service":{}})", "host_service"},
      {"withdrawn flavour beside a kiosk", R"({"unit_name":"x","Kiosk":{}})", "kiosk"},
      {"none", R"({"files":[]})", ""},
      {"empty text", "", ""},
      {"not JSON", "{", ""},
      {"does not decode", R"({"kiosk":{},"files":"x"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(DetectFlavor(row.text), row.want);
  }
}

TEST(ValidateFilePath, AllowedPrefixesAccepted) {
  // validateFilePath accepts nested paths under any of the three prefixes; the kiosk-folder rule
  // is not part of it.
  for (const char* path : {"/etc/tessal/a", "/var/lib/tessal/t/i/x", "/opt/tessal/bin/tool", "/etc/tessal/kiosk/k"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(validateFilePath(path).has_value());
  }
}

// An absent or empty setting keeps the defaults; any other value replaces them entirely.
TEST(DownloadHosts, SettingReplacesTheDefaults) {
  EXPECT_EQ(downloadHostsFrom(std::nullopt), defaultDownloadHosts());
  EXPECT_EQ(downloadHostsFrom(""), defaultDownloadHosts());
  EXPECT_EQ(downloadHostsFrom(" 127.0.0.1:8443 , ,localhost,"), (DownloadHosts{"127.0.0.1:8443", "localhost"}));
  // The default list holds four hosts.
  EXPECT_EQ(defaultDownloadHosts(), (DownloadHosts{"ollama.com", "github.com", "objects.githubusercontent.com",
                                                   "release-assets.githubusercontent.com"}));
}

}  // namespace
}  // namespace tessal::system
