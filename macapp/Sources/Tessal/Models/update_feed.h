#pragma once
// Where the update check reads the newest release: TESSAL_UPDATE_FEED_URL
// when it is an absolute http or https address (tests point it at
// loopback), else the address built in.

#include <QUrl>
#include <optional>
#include <string>

namespace tessal::app {

QUrl configuredUpdateFeedURL();
QUrl updateFeedURLFrom(const std::optional<std::string>& setting);

}  // namespace tessal::app
