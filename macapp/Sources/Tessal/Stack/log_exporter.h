#pragma once
// Collects the logs of the app, the VM and the agent with a summary into
// "tessal-logs-<stamp>.zip" on the user's desktop folder (an older archive of
// the same name replaced) and shows it in the file manager. Blocking: runs
// on the calling thread while the archive is written.

#include <QDateTime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Core/places.h"

namespace tessal::app {

class LogExporter {
 public:
  using Now = std::function<QDateTime()>;
  using Reveal = std::function<void(const std::filesystem::path& archive)>;

  explicit LogExporter(Places places, Reveal reveal = Reveal(), Now now = Now());

  // The archive's place, or none when no archive was made. Logs that are
  // missing or cannot be copied are left out without notice.
  std::optional<std::filesystem::path> exportLogs(const std::string& summary) const;

  // "yyyy-MM-dd-HHmmss" in local time.
  static std::string stamp(const QDateTime& time);

 private:
  Places places_;
  Reveal reveal_;
  Now now_;
};

}  // namespace tessal::app
