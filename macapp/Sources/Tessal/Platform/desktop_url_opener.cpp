#include "Shell/desktop_url_opener.h"

#include <QDesktopServices>

namespace tessal::app {

void DesktopUrlOpener::open(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace tessal::app
