#pragma once
// Opens addresses the desktop's way, through xdg-open (so the desktop's
// handler of the address's scheme, BROWSER and the system's browser apply),
// and tells when it fails: xdg-open ends with an error where it finds no
// browser ("no method available"). Where it opens a browser itself it may
// run as long as that browser, so a run is never waited for; one still
// running when the app ends is left to the browser.

#include <QObject>

#include "Platform/url_opener.h"

namespace tessal::app {

class DesktopUrlOpener final : public QObject, public UrlOpener {
 public:
  void open(const QUrl& url, Failed failed = {}) override;
};

}  // namespace tessal::app
