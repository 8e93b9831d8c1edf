/*
 * Tests for the configuration loader: default paths that follow HOME, Load on missing, present and
 * unreadable files, how parse types scalars and which input it refuses, where Load fills defaults,
 * and whether the pinned proxy image matches the tested Caddy. ScopedHome and TempDir give each
 * test its own HOME and scratch folder and undo both when the scope ends. The default-path
 * functions read HOME on every call, so a ScopedHome set before Load changes the paths Load fills
 * in.
 */
#include "agent/internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/program_runner.h"
#include "tests/support/tested_caddy.h"

namespace tessal::config {
namespace {

namespace fs = std::filesystem;

// Sets HOME (or unsets it for nullopt) for one test and restores it after.
class ScopedHome {
 public:
  // An unset HOME is remembered as nullopt, so the destructor unsets it again instead of setting
  // it to an empty string.
  explicit ScopedHome(std::optional<std::string> home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) {
      setenv("HOME", home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  // Puts back exactly the state found at construction: the old value, or no HOME at all.
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A new folder under the system temp folder, removed with everything in it when the object is
// destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X's in place, so the template has to be a writable string rather
    // than a literal.
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The ofstream is a temporary, so it is closed and flushed at the end of the statement and the
  // file is complete before its path is returned; writing the same name again replaces the text.
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return (path_ / name).string();
  }

 private:
  fs::path path_;
};

TEST(DefaultPaths, FollowHome) {
  struct Row {
    const char* name;
    std::optional<std::string> home;
    std::string base;  // per-user folder, or "" for the fixed paths
  };
  // HOME is cleaned before use: "/home/x/../ann" and "/home/ann/./" both give
  // "/home/ann/Library/Application Support/tessal/". An empty HOME and an unset HOME both give the
  // fixed system paths.
  const Row rows[] = {
      {"plain home", "/home/ann", "/home/ann/Library/Application Support/tessal/"},
      {"trailing slash and dot cleaned", "/home/ann/./", "/home/ann/Library/Application Support/tessal/"},
      {"dot-dot resolved", "/home/x/../ann", "/home/ann/Library/Application Support/tessal/"},
      {"empty home", "", ""},
      {"unset home", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new ScopedHome for each row, so rows do not see one another's HOME and the original is
    // back after the loop.
    ScopedHome home(row.home);
    if (row.base.empty()) {
      EXPECT_EQ(DefaultPath(), "/etc/tessal/agent.yml");
      EXPECT_EQ(DefaultStateDB(), "/var/lib/tessal/agent.db");
      EXPECT_EQ(DefaultSocket(), "/run/tessal/agent-v2.sock");
      EXPECT_EQ(DefaultAuditLog(), "/var/log/tessal/audit.log");
      EXPECT_EQ(DefaultComposeRoot(), "/var/lib/tessal/compose");
      EXPECT_EQ(DefaultUserKeysDir(), "/var/lib/tessal/user-keys.d");
    } else {
      EXPECT_EQ(DefaultPath(), row.base + "agent.yml");
      EXPECT_EQ(DefaultStateDB(), row.base + "agent.db");
      EXPECT_EQ(DefaultSocket(), row.base + "agent-v2.sock");
      EXPECT_EQ(DefaultAuditLog(), row.base + "audit.log");
      EXPECT_EQ(DefaultComposeRoot(), row.base + "compose");
      EXPECT_EQ(DefaultUserKeysDir(), row.base + "user-keys.d");
    }
  }
}

// With no file, Load still succeeds, and the per-user paths follow the temporary HOME.
TEST(Load, MissingFileGivesDefaultsThatFollowHome) {
  TempDir dir;
  ScopedHome home(dir.path().string());
  auto cfg = Load((dir.path() / "absent.yml").string());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  const std::string base = dir.path().string() + "/Library/Application Support/tessal/";
  EXPECT_EQ(cfg->paths.StateDB, base + "agent.db");
  EXPECT_EQ(cfg->paths.Socket, base + "agent-v2.sock");
  EXPECT_EQ(cfg->paths.AuditLog, base + "audit.log");
  EXPECT_EQ(cfg->paths.ComposeRoot, base + "compose");
  EXPECT_EQ(cfg->paths.UserKeysDir, base + "user-keys.d");
  // The Caddy folders stay at fixed system paths even with HOME set, and server URL and docker bin
  // have no default at all.
  EXPECT_EQ(cfg->paths.CaddyData, "/var/lib/tessal/caddy/data");
  EXPECT_EQ(cfg->paths.CaddyConfig, "/var/lib/tessal/caddy/config");
  EXPECT_EQ(cfg->server.URL, "");
  EXPECT_EQ(cfg->docker.Bin, "");

  // An empty path means the per-user agent.yml.
  dir.write("agent.yml", "server:\n  url: https://cloud.localhost\n");
  // rename does not create parent folders, so the per-user folder is made first.
  fs::create_directories(base);
  fs::rename(dir.path() / "agent.yml", base + "agent.yml");
  // An empty path makes Load use DefaultPath(), which under this HOME is base + "agent.yml".
  auto byDefault = Load("");
  ASSERT_TRUE(byDefault.has_value()) << byDefault.error().message();
  EXPECT_EQ(byDefault->server.URL, "https://cloud.localhost");
}

// Sets every key of every section. It also checks that "containerized: yes" reads as true and that
// the unknown top-level key "extra" is skipped without an error.
TEST(Load, ReadsEverySection) {
  TempDir dir;
  ScopedHome home("/home/ann");
  std::string path = dir.write("agent.yml", R"(
server:
  url: https://cloud.localhost
  deviceId: dev-1
  authToken: "tok"
registry:
  url: reg.localhost
paths:
  stateDb: /data/a.db
  socket: /run/a.sock
  caddyData: /c/data
  caddyConfig: /c/config
  auditLog: /log/audit.log
  composeRoot: /compose
  userKeysDir: /keys
ingress:
  disabled: true
  image: caddy:custom
  network: edge
  httpPort: 8080
  httpsPort: 8443
  containerized: yes
  publishAddress: 172.17.0.1
telemetry:
  wireguardIp: 10.0.0.2
docker:
  bin: /usr/bin/docker
  host: unix:///var/run/docker.sock
  configDir: /docker-config
extra: ignored
)");
  auto cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->server.URL, "https://cloud.localhost");
  EXPECT_EQ(cfg->server.DeviceID, "dev-1");
  EXPECT_EQ(cfg->server.AuthToken, "tok");
  EXPECT_EQ(cfg->registry.URL, "reg.localhost");
  EXPECT_EQ(cfg->paths.StateDB, "/data/a.db");
  EXPECT_EQ(cfg->paths.Socket, "/run/a.sock");
  EXPECT_EQ(cfg->paths.CaddyData, "/c/data");
  EXPECT_EQ(cfg->paths.CaddyConfig, "/c/config");
  EXPECT_EQ(cfg->paths.AuditLog, "/log/audit.log");
  EXPECT_EQ(cfg->paths.ComposeRoot, "/compose");
  EXPECT_EQ(cfg->paths.UserKeysDir, "/keys");
  EXPECT_TRUE(cfg->ingress.Disabled);
  EXPECT_EQ(cfg->ingress.Image, "caddy:custom");
  EXPECT_EQ(cfg->ingress.Network, "edge");
  EXPECT_EQ(cfg->ingress.HTTPPort, 8080);
  EXPECT_EQ(cfg->ingress.HTTPSPort, 8443);
  EXPECT_TRUE(cfg->ingress.Containerized);
  EXPECT_EQ(cfg->ingress.PublishAddress, "172.17.0.1");
  EXPECT_EQ(cfg->telemetry.WireguardIP, "10.0.0.2");
  EXPECT_EQ(cfg->docker.Bin, "/usr/bin/docker");
  EXPECT_EQ(cfg->docker.Host, "unix:///var/run/docker.sock");
  EXPECT_EQ(cfg->docker.ConfigDir, "/docker-config");
}

// Calls parse directly, so no defaults are applied: an unset port stays 0 and an unset url stays
// empty.
TEST(Parse, TypesScalarsLikeGoYaml) {
  struct Row {
    const char* name;
    const char* yaml;
    std::string url;
    int httpPort;
    bool containerized;
  };
  // Plain numbers and bools go into text fields as written, and null leaves a field at zero. Keys
  // must match in case. Ints accept hex and underscores ("0x50" gives 80). Bools accept YAML 1.1
  // words, even when quoted. Aliases resolve, and only the first document is read.
  const Row rows[] = {
      {"empty document", "", "", 0, false},
      {"comments only", "# nothing\n", "", 0, false},
      {"plain number into text", "server: {url: 80}", "80", 0, false},
      {"plain bool into text", "server: {url: true}", "true", 0, false},
      {"single-quoted text", "server: {url: 'a b'}", "a b", 0, false},
      {"null keeps text empty", "server: {url: ~}\ningress: {httpPort: null}", "", 0, false},
      {"empty section", "server:\ningress:\n", "", 0, false},
      {"Server in other case ignored", "Server: {url: x}\nserver: {URL: y}", "", 0, false},
      {"hex port", "ingress: {httpPort: 0x50}", "", 80, false},
      {"underscored port", "ingress: {httpPort: 8_080}", "", 8080, false},
      {"negative port", "ingress: {httpPort: -1}", "", -1, false},
      {"bool True", "ingress: {containerized: True}", "", 0, true},
      {"bool TRUE", "ingress: {containerized: TRUE}", "", 0, true},
      {"bool on (YAML 1.1)", "ingress: {containerized: on}", "", 0, true},
      {"quoted yes (YAML 1.1)", "ingress: {containerized: \"yes\"}", "", 0, true},
      {"bool False", "ingress: {containerized: False}", "", 0, false},
      {"anchor and alias", "a: &p 8081\ningress: {httpPort: *p}", "", 8081, false},
      {"only the first document", "server: {url: a}\n---\nserver: {url: b}\n", "a", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = parse(row.yaml);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->server.URL, row.url);
    EXPECT_EQ(cfg->ingress.HTTPPort, row.httpPort);
    EXPECT_EQ(cfg->ingress.Containerized, row.containerized);
  }
}

// Each row checks only a substring of the message, so a line prefix or other context may come
// before it.
TEST(Parse, RejectsWrongTypesAndBadYaml) {
  struct Row {
    const char* name;
    const char* yaml;
    const char* want;
  };
  // A quoted "80" is text and cannot fill an int, unlike a plain 80 going into a text field.
  // publishAddress must be a bare IP address. A duplicate key is an error, not last-wins. A line
  // separator inside a comment is refused by the pre-pass before YAML parsing.
  const Row rows[] = {
      {"quoted number", "ingress:\n  httpPort: \"80\"\n", "line 2: cannot unmarshal !!str `80` into int"},
      {"text where number", "ingress: {httpsPort: https}", "cannot unmarshal !!str `https` into int"},
      {"fraction where number", "ingress: {httpPort: 80.5}", "`80.5` into int"},
      {"number past int", "ingress: {httpPort: 99999999999}", "`99999999999` into int"},
      {"quoted true where bool", "ingress: {disabled: \"true\"}", "cannot unmarshal !!str `true` into bool"},
      {"number where bool", "ingress: {disabled: 1}", "cannot unmarshal !!int `1` into bool"},
      {"mapping where text", "server: {url: {a: b}}", "cannot unmarshal !!map into string"},
      {"publish address that is a name", "ingress: {publishAddress: localhost}",
       "cannot unmarshal !!str `localhost` into IP address"},
      {"publish address with a port", "ingress: {publishAddress: \"127.0.0.1:80\"}", "`127.0.0.1:80` into IP address"},
      {"publish address as a list", "ingress: {publishAddress: [127.0.0.1]}", "!!seq into IP address"},
      {"list where section", "server: [a, b]", "cannot unmarshal !!seq into server section"},
      {"scalar document", "hello", "cannot unmarshal !!str `hello` into configuration"},
      {"duplicate key", "server:\n  url: a\n  url: b\n", "line 3: mapping key \"url\" already defined"},
      {"tab-indented mapping", "server:\n\turl: x\n", "yaml: line 2, column 5: "},
      {"unclosed flow", "server: {url: x", "yaml: line 1, column 1: end of map flow not found"},
      // The comment ends here for other readers, and "url" would be set.
      {"line separator in a comment", "server: # a\u2028  url: https://elsewhere.localhost\n",
       "yaml: line 1: U+2028 (line separator) is not allowed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto cfg = parse(row.yaml);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_NE(cfg.error().message().find(row.want), std::string::npos) << cfg.error().message();
  }
}

// Load fills defaults only into empty or zero fields: ports 80 and 443, kDefaultProxyImage, and
// network "tessal-edge". A negative port and the booleans are left as read, and PublishAddress and
// WireguardIP have no default.
TEST(Load, AppliesDefaultsOnlyWhereEmpty) {
  TempDir dir;
  ScopedHome home("/home/ann");
  struct Row {
    const char* name;
    const char* yaml;
    int httpPort;
    int httpsPort;
    const char* image;
  };
  const Row rows[] = {
      {"only server set", "server: {url: https://x.localhost}", 80, 443, "caddy:2.11.4-alpine"},
      {"zero port takes default", "ingress: {httpPort: 0, httpsPort: 0}", 80, 443, "caddy:2.11.4-alpine"},
      {"negative port stays", "ingress: {httpPort: -5}", -5, 443, "caddy:2.11.4-alpine"},
      {"empty quoted image takes default", "ingress: {image: ''}", 80, 443, "caddy:2.11.4-alpine"},
      {"empty file", "", 80, 443, "caddy:2.11.4-alpine"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the same agent.yml and loads it again.
    auto cfg = Load(dir.write("agent.yml", row.yaml));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->ingress.HTTPPort, row.httpPort);
    EXPECT_EQ(cfg->ingress.HTTPSPort, row.httpsPort);
    EXPECT_EQ(cfg->ingress.Image, row.image);
    EXPECT_EQ(cfg->ingress.Network, "tessal-edge");
    EXPECT_FALSE(cfg->ingress.Containerized);
    EXPECT_FALSE(cfg->ingress.Disabled);
    EXPECT_EQ(cfg->ingress.PublishAddress, "");  // every address
    EXPECT_EQ(cfg->paths.StateDB, "/home/ann/Library/Application Support/tessal/agent.db");
    EXPECT_EQ(cfg->telemetry.WireguardIP, "");
  }
}

// The proxy the agent pins is the release line the tests run: a pin moved
// to another Caddy without the tests moving with it fails here.
TEST(DefaultProxyImage, IsTheReleaseLineTheTestsRun) {
  // Runs the tested Caddy binary's "version" command and compares its major.minor with the pinned
  // image tag.
  auto run = tessal::testsupport::runProgram({tessal::testsupport::testedCaddy(), "version"},
                                             std::filesystem::temp_directory_path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Drops a leading 'v' and cuts at the second dot. For "v2.11.4 ..." firstDot is 1 and the second
  // dot is at 4, giving "2.11". With no second dot, find returns npos and the whole string is
  // kept.
  auto majorMinor = [](std::string_view version) {
    if (version.starts_with('v')) version.remove_prefix(1);
    const auto firstDot = version.find('.');
    return std::string(version.substr(0, version.find('.', firstDot + 1)));
  };
  const std::string_view image = kDefaultProxyImage;
  ASSERT_TRUE(image.starts_with("caddy:")) << image;
  // substr(6) skips "caddy:", so "2.11.4-alpine" also reduces to "2.11".
  EXPECT_EQ(majorMinor(image.substr(6)), majorMinor(run.out)) << image << " vs the tested " << run.out;
}

// Parse errors start "parse <path>: " and read errors "read <path>: ". The inner message names the
// path again because it comes from the failing system call.
TEST(Load, ErrorsNameThePath) {
  TempDir dir;
  std::string bad = dir.write("bad.yml", "ingress:\n  httpPort: \"80\"\n");
  auto parsed = Load(bad);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(parsed.error().message().starts_with("parse " + bad + ": yaml: line 2: ")) << parsed.error().message();

  // A folder in place of the file is a read error, not "missing".
  fs::create_directory(dir.path() / "dir.yml");
  auto folder = Load((dir.path() / "dir.yml").string());
  ASSERT_FALSE(folder.has_value());
  const std::string folderPath = (dir.path() / "dir.yml").string();
  EXPECT_EQ(folder.error().message(), "read " + folderPath + ": read " + folderPath + ": is a directory");

  // Root can open a file whatever its mode, so the permission check runs only for other users.
  if (geteuid() != 0) {  // root reads through any mode
    std::string locked = dir.write("locked.yml", "server: {}\n");
    // Mode 0 makes open fail, so the error is reported from "open" rather than from the read
    // itself.
    chmod(locked.c_str(), 0);
    auto denied = Load(locked);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "read " + locked + ": open " + locked + ": permission denied");
  }
}

}  // namespace
}  // namespace tessal::config
