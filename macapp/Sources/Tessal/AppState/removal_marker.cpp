/*
 * Names the three account-removal modes and keeps a small JSON marker file while a removal runs.
 * One table maps each mode to its stored name in both directions. write stores {"mode": name},
 * pending reads it back strictly, and clear deletes the file. Every file error is swallowed, so
 * callers only ever see a mode or nothing.
 */
#include "AppState/removal_marker.h"

#include <sys/stat.h>

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/read_file.h"

namespace tessal::app {

namespace {

// The single table both rawValue and modeNamed read, so a name added here is written and
// recognised alike.
constexpr std::array<std::pair<AccountRemoval::Mode, std::string_view>, 3> kModes{{
    {AccountRemoval::Mode::leaveAccount, "leaveAccount"},
    {AccountRemoval::Mode::leaveAccountOffline, "leaveAccountOffline"},
    {AccountRemoval::Mode::clearLeftovers, "clearLeftovers"},
}};

}  // namespace

std::string_view AccountRemoval::rawValue(Mode mode) {
  for (const auto& [m, raw] : kModes) {
    if (m == mode) return raw;
  }
  // Reached only for a value outside the enum. It yields an empty name, which modeNamed never
  // matches.
  return {};
}

std::optional<AccountRemoval::Mode> AccountRemoval::modeNamed(std::string_view text) {
  for (const auto& [m, raw] : kModes) {
    if (raw == text) return m;
  }
  return std::nullopt;
}

std::filesystem::path RemovalMarker::path(const Places& places) {
  return places.appFolder() / "removal-in-progress.json";
}

std::optional<AccountRemoval::Mode> RemovalMarker::pending(const Places& places) {
  auto text = readFile(path(places));
  if (!text) return std::nullopt;
  // Parsing with exceptions off marks bad JSON as discarded instead of throwing. An empty file is
  // discarded too.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // Any non-string value rejects the whole file. This also guarantees that the get<std::string>
  // below reads a string.
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  auto mode = doc.find("mode");
  if (mode == doc.end()) return std::nullopt;
  return AccountRemoval::modeNamed(mode->get<std::string>());
}

void RemovalMarker::write(const Places& places, AccountRemoval::Mode mode) {
  std::error_code ignored;
  // The app folder may not exist on the first write. The write's own result is dropped, so a
  // failure simply leaves no marker.
  std::filesystem::create_directories(places.appFolder(), ignored);
  nlohmann::json doc{{"mode", std::string(AccountRemoval::rawValue(mode))}};
  (void)writeFileAtomic(path(places), doc.dump(), 0644);
}

void RemovalMarker::clear(const Places& places) {
  std::error_code ignored;
  // The error_code overload turns a missing file into a no-op rather than an exception.
  std::filesystem::remove(path(places), ignored);
}

}  // namespace tessal::app
