#pragma once
// Opens addresses the desktop's way: QDesktopServices, which hands them to
// xdg-open (so BROWSER and the user's default browser apply).

#include "Platform/url_opener.h"

namespace tessal::app {

class DesktopUrlOpener final : public UrlOpener {
 public:
  void open(const QUrl& url) override;
};

}  // namespace tessal::app
