#pragma once
// The four settings that tie the app to its cloud service, each from the
// first source that has it: the environment (a present variable counts,
// even when empty), the per-user file "~/.config/tessal-macapp/config.json",
// "tessal-config.json" in the bundle's resources, then the built-in
// default. The files are JSON objects whose string members "apiBaseURL",
// "dashboardURL", "webappURL" and "supabaseAnonKey" count when not empty.
//
// An address must parse strictly as an absolute URL with a scheme and a
// host; otherwise its own built-in default is used ("localhost:8080" has no
// host and can never be reached, so it falls back too). The built-in
// addresses are build settings (absolute https URLs; by default under the
// reserved ".invalid" domain). The anonymous key is taken as chosen.

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

#include "Core/places.h"

namespace tessal::app {

struct AppConfig {
  QUrl apiBaseURL;
  QUrl dashboardURL;
  QUrl webappURL;  // defaults to the built-in dashboard address
  QString supabaseAnonKey;

  bool operator==(const AppConfig&) const = default;

  // What load reads: an environment lookup (none when the variable is not
  // set) and the bytes of the two files (none when missing or unreadable).
  struct Sources {
    std::function<std::optional<std::string>(const char* name)> environment;
    std::optional<std::string> userFile;
    std::optional<std::string> bundleFile;
  };

  // The process's configuration, built once from its own sources on first
  // use (thread-safe) and never changed afterwards.
  static const AppConfig& shared();

  static AppConfig load(const Sources& sources);
  // The process environment and the two files at their places.
  static Sources sourcesOf(const Places& places);

  static QUrl builtInAPIBaseURL();
  static QUrl builtInDashboardURL();
  // The cloud's template registry, written into the agent's configuration;
  // a build setting only (no source above overrides it).
  static std::string templateRegistryURL();
};

}  // namespace tessal::app
