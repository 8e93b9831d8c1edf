/*
 * Chooses the update feed address. TESSAL_UPDATE_FEED_URL is used if it parses strictly as an http
 * or https address with a host. Otherwise the build-time TESSAL_APP_UPDATE_FEED_URL is used, so an
 * empty, relative or ftp value falls back.
 */
#include "Models/update_feed.h"

#include <cstdlib>

#include "Net/cloud_address.h"

namespace tessal::app {

QUrl updateFeedURLFrom(const std::optional<std::string>& setting) {
  if (setting) {
    QUrl url(QString::fromStdString(*setting), QUrl::StrictMode);
    if (isHttpAddress(url)) return url;
  }
  return QUrl(QStringLiteral(TESSAL_APP_UPDATE_FEED_URL), QUrl::StrictMode);
}

QUrl configuredUpdateFeedURL() {
  const char* value = std::getenv("TESSAL_UPDATE_FEED_URL");
  return updateFeedURLFrom(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

}  // namespace tessal::app
