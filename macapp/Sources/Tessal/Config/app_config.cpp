/*
 * Resolves the app's settings from up to four places, in order: an environment variable, the
 * user's config file, the config file in the app bundle, and a built-in value. Each file
 * contributes only its non-empty string members. Each URL setting must parse strictly as an
 * absolute URL with a scheme and a host, or the built-in one is used. shared() computes the result
 * once from the real system and keeps it for the process.
 */
#include "Config/app_config.h"

#include <array>
#include <cstdlib>
#include <map>

#include "common/json.h"
#include "common/read_file.h"

namespace tessal::app {

namespace {

// Pairs the environment variable that can override a setting with its key in the JSON files.
struct Setting {
  const char* variable;
  const char* key;
};
constexpr Setting kAPIBase{"TESSAL_API_BASE_URL", "apiBaseURL"};
constexpr Setting kDashboard{"TESSAL_DASHBOARD_URL", "dashboardURL"};
constexpr Setting kWebapp{"TESSAL_WEBAPP_URL", "webappURL"};
constexpr Setting kAnonKey{"TESSAL_SUPABASE_ANON_KEY", "supabaseAnonKey"};

// The settings found in one file: its non-empty string members, exactly by
// name. Anything that is not a JSON object counts as empty.
std::map<std::string, std::string> fileValues(const std::optional<std::string>& bytes) {
  std::map<std::string, std::string> values;
  if (!bytes) return values;
  auto doc = json::parse(*bytes);
  // Invalid JSON and JSON that is not an object both contribute nothing, just like a missing file.
  if (!doc || !doc->is_object()) return values;
  for (const Setting& s : {kAPIBase, kDashboard, kWebapp, kAnonKey}) {
    auto it = doc->find(s.key);
    // A member that is not a string, or is empty, is skipped, so the next source can supply that
    // setting.
    if (it != doc->end() && it->is_string() && !it->get<std::string>().empty()) values[s.key] = it->get<std::string>();
  }
  return values;
}

std::optional<QUrl> strictURL(const std::string& text) {
  QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
  return url;
}

std::optional<std::string> readOptional(const std::filesystem::path& path) {
  // Any read failure is treated like a missing file.
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// The built-in addresses come from compile-time definitions.
QUrl AppConfig::builtInAPIBaseURL() { return QUrl(QStringLiteral(TESSAL_APP_API_BASE_URL), QUrl::StrictMode); }

QUrl AppConfig::builtInDashboardURL() { return QUrl(QStringLiteral(TESSAL_APP_DASHBOARD_URL), QUrl::StrictMode); }

std::string AppConfig::templateRegistryURL() { return TESSAL_APP_REGISTRY_URL; }

AppConfig AppConfig::load(const Sources& sources) {
  auto user = fileValues(sources.userFile);
  auto bundle = fileValues(sources.bundleFile);
  auto chosen = [&](const Setting& s) -> std::optional<std::string> {
    // environment may be left unset in Sources, in which case only the files count.
    if (sources.environment) {
      // A variable that is set but empty still wins, so it hides the files. For a URL setting it
      // then fails the strict parse, and for the anon key it yields an empty key.
      if (auto v = sources.environment(s.variable)) return v;
    }
    if (auto it = user.find(s.key); it != user.end()) return it->second;
    if (auto it = bundle.find(s.key); it != bundle.end()) return it->second;
    return std::nullopt;
  };
  auto address = [&](const Setting& s, const QUrl& fallback) {
    auto text = chosen(s);
    // A chosen value that fails to parse does not fall through to the next source. With the
    // variable "not a url" and a valid user file, the built-in address is used.
    auto url = text ? strictURL(*text) : std::nullopt;
    return url ? *url : fallback;
  };
  AppConfig config;
  config.apiBaseURL = address(kAPIBase, builtInAPIBaseURL());
  config.dashboardURL = address(kDashboard, builtInDashboardURL());
  // The web app address falls back to the built-in dashboard address.
  config.webappURL = address(kWebapp, builtInDashboardURL());
  // The anon key is not validated, and it is empty when no source gives it, which later yields
  // notConfigured.
  config.supabaseAnonKey = QString::fromStdString(chosen(kAnonKey).value_or(""));
  return config;
}

AppConfig::Sources AppConfig::sourcesOf(const Places& places) {
  Sources sources;
  sources.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  sources.userFile = readOptional(places.userConfigFile());
  sources.bundleFile = readOptional(places.bundleResources() / "tessal-config.json");
  return sources;
}

const AppConfig& AppConfig::shared() {
  // A function-local static is initialised once, even with concurrent callers. Changes to the
  // environment or the files after the first call are not seen.
  static const AppConfig config = load(sourcesOf(Places::fromSystem()));
  return config;
}

}  // namespace tessal::app
