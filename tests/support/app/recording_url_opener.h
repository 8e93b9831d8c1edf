#pragma once
// A UrlOpener that keeps every address it was asked to open.

#include <QUrl>
#include <vector>

#include "Platform/url_opener.h"

namespace tessal::app::testing {

class RecordingUrlOpener final : public UrlOpener {
 public:
  void open(const QUrl& url) override { opened.push_back(url); }
  std::vector<QUrl> opened;
};

}  // namespace tessal::app::testing
