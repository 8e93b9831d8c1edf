#pragma once
// Opens an address in the user's default browser. The core links no GUI
// library, so the desktop's opener lives with the executable; tests record
// what would have been opened (tests/support/app/recording_url_opener.h).
// Nothing waits for the browser; where none could be opened, `failed`
// (when given) is called later on the main thread with the reason.

#include <QString>
#include <QUrl>
#include <functional>

namespace tessal::app {

class UrlOpener {
 public:
  using Failed = std::function<void(const QString& why)>;

  virtual ~UrlOpener() = default;
  virtual void open(const QUrl& url, Failed failed = {}) = 0;
};

}  // namespace tessal::app
