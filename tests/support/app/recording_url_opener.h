#pragma once
// A UrlOpener that keeps every address it was asked to open; with
// `failWith` set, it opens nothing and reports that reason instead.

#include <QUrl>
#include <optional>
#include <vector>

#include "Platform/url_opener.h"

namespace tessal::app::testing {

class RecordingUrlOpener final : public UrlOpener {
 public:
  void open(const QUrl& url, Failed failed = {}) override {
    opened.push_back(url);
    if (failWith && failed) failed(*failWith);
  }
  std::vector<QUrl> opened;
  std::optional<QString> failWith;
};

}  // namespace tessal::app::testing
