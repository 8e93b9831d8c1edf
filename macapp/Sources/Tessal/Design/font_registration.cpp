/*
 * Registers the bundled font files with Qt and records whether "Inter" in its "Regular" style can
 * be used. The flag lives in one file-scope variable. Only `registerBundledFonts` sets it, after
 * registering, and `interAvailable` reads it.
 */
#include "Design/font_registration.h"

#include <QFontDatabase>
#include <QString>
#include <QStringList>
#include <system_error>

#include "Core/places.h"

namespace tessal::app::FontRegistration {
namespace {

// This flag stays false until a registration pass completes. A pass that stops early leaves the
// earlier value.
bool interAvailableNow = false;

bool isFontFile(const std::filesystem::path& path) {
  // The extension is lower-cased before comparing, so "Inter-Regular.OTF" counts while ".woff" and
  // ".ttc" don't.
  const QString extension = QString::fromStdString(path.extension().string()).toLower();
  return extension == QLatin1String(".otf") || extension == QLatin1String(".ttf");
}

}  // namespace

void registerBundledFonts(const std::filesystem::path& folder) {
  std::error_code error;
  // The error-code overload doesn't throw. A missing or unreadable folder returns here, before the
  // flag is recomputed.
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    std::error_code kindError;
    // If the kind can't be read, `is_directory` gives false and the extension alone decides.
    if (entry.is_directory(kindError) || !isFontFile(entry.path())) continue;
    // A refused file (bad data, a duplicate) only gives -1; nothing to report.
    QFontDatabase::addApplicationFont(QString::fromStdString(entry.path().string()));
  }
  // This asks the whole font database, so an Inter installed on the system counts too. It runs
  // once the loop ends, not per file.
  interAvailableNow = QFontDatabase::styles(QStringLiteral("Inter")).contains(QStringLiteral("Regular"));
}

void registerBundledFonts() {
  registerBundledFonts(Places::fromSystem().bundleResources() / "fonts");
}

bool interAvailable() { return interAvailableNow; }

}  // namespace tessal::app::FontRegistration
