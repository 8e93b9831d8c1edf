/*
 * Checks AppConfig::load against a table of sources, and sourcesOf against files written into fake
 * places. Each table row gives load an environment lookup backed by a map and the two file texts
 * directly, so no real variable or file is involved. The expected config of each row is compared
 * field by field as strings, under a trace naming the row.
 */
#include "Config/app_config.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/app/fake_places.h"

namespace tessal::app {
namespace {

// Read from the build settings, so rows that fall back hold whatever addresses the build chooses.
const QUrl kAPI = AppConfig::builtInAPIBaseURL();
const QUrl kDashboard = AppConfig::builtInDashboardURL();

TEST(AppConfigTest, BuiltInAddressesAreHttps) {
  for (const QUrl& url : {kAPI, kDashboard}) {
    EXPECT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_FALSE(url.host().isEmpty());
  }
}

// userAll and bundleAll set every field with their own ports (800x user, 900x bundle, 700x
// environment), so the port in a result shows which source won. In the empty-variable row,
// TESSAL_API_BASE_URL="" is present and so hides the user file's 8001; it does not parse as an
// address, so kAPI is expected.
TEST(AppConfigTest, SourcesInOrderOfPrecedence) {
  const std::string userAll =
      R"({"apiBaseURL":"http://127.0.0.1:8001","dashboardURL":"http://127.0.0.1:8002",)"
      R"("webappURL":"http://127.0.0.1:8003","supabaseAnonKey":"user-key"})";
  const std::string bundleAll =
      R"({"apiBaseURL":"http://127.0.0.1:9001","dashboardURL":"http://127.0.0.1:9002",)"
      R"("webappURL":"http://127.0.0.1:9003","supabaseAnonKey":"bundle-key"})";
  // A row names its case, the environment as a map, the user and bundle file texts (nullopt
  // meaning no file), and the config expected from load.
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> user;
    std::optional<std::string> bundle;
    AppConfig want;
  } rows[] = {
      {"nothing anywhere: built-in defaults, web app at the dashboard", {}, std::nullopt, std::nullopt,
       {kAPI, kDashboard, kDashboard, ""}},
      {"user file over bundle file", {}, userAll, bundleAll,
       {QUrl("http://127.0.0.1:8001"), QUrl("http://127.0.0.1:8002"), QUrl("http://127.0.0.1:8003"), "user-key"}},
      {"environment over both files",
       {{"TESSAL_API_BASE_URL", "http://127.0.0.1:7001"}, {"TESSAL_SUPABASE_ANON_KEY", "env-key"}}, userAll,
       bundleAll,
       {QUrl("http://127.0.0.1:7001"), QUrl("http://127.0.0.1:8002"), QUrl("http://127.0.0.1:8003"), "env-key"}},
      {"empty environment variable over a user file: the built-in address, the empty key",
       {{"TESSAL_API_BASE_URL", ""}, {"TESSAL_SUPABASE_ANON_KEY", ""}}, userAll, bundleAll,
       {kAPI, QUrl("http://127.0.0.1:8002"), QUrl("http://127.0.0.1:8003"), ""}},
      {"user file that is an array: bundle file applies", {}, R"(["apiBaseURL"])", bundleAll,
       {QUrl("http://127.0.0.1:9001"), QUrl("http://127.0.0.1:9002"), QUrl("http://127.0.0.1:9003"), "bundle-key"}},
      {"user file that is not JSON: bundle file applies", {}, "apiBaseURL=x", bundleAll,
       {QUrl("http://127.0.0.1:9001"), QUrl("http://127.0.0.1:9002"), QUrl("http://127.0.0.1:9003"), "bundle-key"}},
      {"apiBaseURL as a number and as \"\": the bundle's value", {},
       R"({"apiBaseURL":8001,"dashboardURL":"","supabaseAnonKey":7})", bundleAll,
       {QUrl("http://127.0.0.1:9001"), QUrl("http://127.0.0.1:9002"), QUrl("http://127.0.0.1:9003"), "bundle-key"}},
      {"user file sets only the dashboard: web app stays at the built-in dashboard", {},
       R"({"dashboardURL":"http://127.0.0.1:8002"})", std::nullopt,
       {kAPI, QUrl("http://127.0.0.1:8002"), kDashboard, ""}},
      {"keys differing in case do not count", {}, R"({"ApiBaseURL":"http://127.0.0.1:8001"})", std::nullopt,
       {kAPI, kDashboard, kDashboard, ""}},
      {"addresses that do not parse fall back to their own built-in defaults",
       {{"TESSAL_API_BASE_URL", "localhost:8080"},
        {"TESSAL_DASHBOARD_URL", "/relative/path"},
        {"TESSAL_WEBAPP_URL", "http://exa mple.localhost"}},
       userAll, std::nullopt, {kAPI, kDashboard, kDashboard, "user-key"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AppConfig::Sources sources;
    // A name absent from the map gives nullopt, as an unset variable would; a name mapped to ""
    // gives an empty string, which still counts as set.
    sources.environment = [&](const char* name) -> std::optional<std::string> {
      auto it = row.env.find(name);
      if (it == row.env.end()) return std::nullopt;
      return it->second;
    };
    sources.userFile = row.user;
    sources.bundleFile = row.bundle;
    auto got = AppConfig::load(sources);
    // Compared one field at a time as text, so a failing row shows which field differs and both
    // values.
    EXPECT_EQ(got.apiBaseURL.toString().toStdString(), row.want.apiBaseURL.toString().toStdString());
    EXPECT_EQ(got.dashboardURL.toString().toStdString(), row.want.dashboardURL.toString().toStdString());
    EXPECT_EQ(got.webappURL.toString().toStdString(), row.want.webappURL.toString().toStdString());
    EXPECT_EQ(got.supabaseAnonKey.toStdString(), row.want.supabaseAnonKey.toStdString());
  }
}

// Checks that sourcesOf reads each file from its place under FakePlaces, and that a path that
// cannot be read as a file yields no user file.
TEST(AppConfigTest, FilesAreReadFromTheirPlaces) {
  testing::FakePlaces fake;
  const auto& places = fake.places();
  // The user file sits in a nested folder that FakePlaces need not have made, so its parent is
  // created before the write.
  std::filesystem::create_directories(places.userConfigFile().parent_path());
  testsupport::writeText(places.userConfigFile(), R"({"dashboardURL":"http://127.0.0.1:8002"})");
  testsupport::writeText(places.bundleResources() / "tessal-config.json",
                         R"({"dashboardURL":"http://127.0.0.1:9002","supabaseAnonKey":"bundle-key"})");
  auto sources = AppConfig::sourcesOf(places);
  EXPECT_EQ(sources.userFile, R"({"dashboardURL":"http://127.0.0.1:8002"})");
  // Only the bundle file's presence is checked here; its content is covered by the table above.
  EXPECT_NE(sources.bundleFile, std::nullopt);
  // CTest sets every cloud variable; unset, the files would count.
  EXPECT_EQ(sources.environment("TESSAL_API_BASE_URL"), std::optional<std::string>("http://127.0.0.1:9"));

  // A folder is put where the user file belongs, so opening the path succeeds but reading it as a
  // file fails; sourcesOf must report that as no file (nullopt), not as an error.
  std::filesystem::remove(places.userConfigFile());
  std::filesystem::create_directories(places.userConfigFile());  // unreadable as a file
  EXPECT_EQ(AppConfig::sourcesOf(places).userFile, std::nullopt);
}

}  // namespace
}  // namespace tessal::app
