/*
 * Builds a log archive: a private staging folder under TMPDIR receives the summary and copies of
 * each log that exists, is zipped onto the desktop, then removed. Missing logs and failed copies
 * are skipped silently. Only a failed staging folder or a failed archive yields no result, and the
 * reveal callback runs only for an archive that exists.
 */
#include "Stack/log_exporter.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>

#include "Core/app_log.h"
#include "Platform/file_reveal.h"
#include "Platform/zip_folder.h"

namespace tessal::app {

namespace {

namespace fs = std::filesystem;

fs::path userTemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
}

// A folder only this user can enter, under a name nobody could have
// planted beforehand: the copies of the agent's logs never pass through a
// place another user controls.
std::optional<fs::path> makeStagingFolder(const std::string& name) {
  std::string pattern = (userTemporaryFolder() / (name + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place and creates the folder with mode 0700. If it
  // fails, for example because the TMPDIR folder is missing, there is no export.
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

void copyIfPresent(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Errors land in ec and are dropped, so a missing log is simply not copied.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

void stage(const fs::path& staging, const Places& places, const std::string& summary) {
  std::ofstream(staging / "summary.txt", std::ios::binary) << summary;
  const auto app = places.appFolder();
  copyIfPresent(places.appLogFile(), staging / "app.log");
  copyIfPresent(olderAppLog(places.appLogFile()), staging / "app.log.1");
  copyIfPresent(app / "agent.log", staging / "agent.log");
  copyIfPresent(app / "vm.log", staging / "vm.log");
  copyIfPresent(places.agentDataFolder() / "audit.log", staging / "agent-audit.log");
  std::error_code ec;
  // Iteration stops at the first error, including a missing logs folder. Only regular .log files
  // are copied, under a devlog- prefix so they stay apart from the fixed names.
  for (fs::directory_iterator it(app / "logs", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->path().extension() == ".log" && it->is_regular_file(typeError)) {
      copyIfPresent(it->path(), staging / ("devlog-" + it->path().filename().string()));
    }
  }
}

}  // namespace

LogExporter::LogExporter(Places places, Reveal reveal, Now now)
    : places_(std::move(places)),
      reveal_(reveal ? std::move(reveal) : Reveal(revealInFileManager)),
      now_(now ? std::move(now) : Now(&QDateTime::currentDateTime)) {}

std::string LogExporter::stamp(const QDateTime& time) {
  // For 9:05:04 local time the time part reads 090504; each field is zero-padded to fixed width.
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss")).toStdString();
}

std::optional<fs::path> LogExporter::exportLogs(const std::string& summary) const {
  const std::string name = "tessal-logs-" + stamp(now_());
  auto staging = makeStagingFolder(name);
  if (!staging) return std::nullopt;
  stage(*staging, places_, summary);

  std::error_code ec;
  // A plain Linux home may have no Desktop folder yet.
  fs::create_directories(places_.desktopFolder(), ec);
  const auto archive = places_.desktopFolder() / (name + ".zip");
  // An archive of the same name, from an export in the same second, is removed first. A non-empty
  // folder in that place is not removed, so the zip then fails.
  fs::remove(archive, ec);
  auto zipped = zipFolder(*staging, archive);
  // The staging folder is removed whether or not zipping worked.
  fs::remove_all(*staging, ec);

  if (!zipped || !fs::exists(archive, ec)) return std::nullopt;
  reveal_(archive);
  return archive;
}

}  // namespace tessal::app
