#pragma once
// Opens an address in the user's default browser. The core links no GUI
// library, so the desktop's opener lives with the executable; tests record
// what would have been opened (tests/support/app/recording_url_opener.h).
// Whether a browser opened is not reported: nothing waits for it.

#include <QUrl>

namespace tessal::app {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const QUrl& url) = 0;
};

}  // namespace tessal::app
