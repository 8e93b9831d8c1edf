/*
 * Builds request URLs and decides whether a URL may be sent to. cloudAddress joins a base and path
 * components. isHttpAddress, isLoopbackHost and isReservedInvalidHost are single tests, and
 * addressRefusal applies them in order to give a user-facing reason or none.
 */
#include "Net/cloud_address.h"

#include <QHostAddress>
#include <QUrlQuery>

#include "Core/user_text.h"

namespace tessal::app {

Result<QUrl> cloudAddress(const QUrl& base, const std::vector<QString>& components, const QueryItems& query) {
  // Starts from the base's encoded path, so its segments are kept as they are. Base path "/api/"
  // with {"devices", "a/b"} gives "/api/devices/a%2Fb", and an empty base path gives "/devices".
  QByteArray path = base.path(QUrl::FullyEncoded).toUtf8();
  for (const QString& component : components) {
    if (component.isEmpty() || component == "." || component == "..") {
      return fail("invalid path component " + quote(component.toStdString()) + " in a request address");
    }
    if (!path.endsWith('/')) path += '/';
    path += QUrl::toPercentEncoding(component);
  }
  QUrl url = base;
  url.setPath(QString::fromLatin1(path), QUrl::StrictMode);
  url.setFragment(QString());
  // With no query items, the base's own query stays in place.
  if (!query.empty()) {
    QUrlQuery items;
    for (const auto& [name, value] : query) {
      items.addQueryItem(QString::fromUtf8(QUrl::toPercentEncoding(name)),
                         QString::fromUtf8(QUrl::toPercentEncoding(value)));
    }
    url.setQuery(items.query(QUrl::FullyEncoded), QUrl::StrictMode);
  }
  return url;
}

bool isHttpAddress(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

bool isLoopbackHost(const QString& host) {
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  QHostAddress address;
  if (!address.setAddress(host)) return false;
  if (address.protocol() == QAbstractSocket::IPv6Protocol) return address == QHostAddress::LocalHostIPv6;
  return address.isLoopback();
}

bool isReservedInvalidHost(const QString& host) {
  QString name = host.toLower();
  // One trailing root dot is dropped, so "Host.INVALID." matches as "host.invalid".
  if (name.endsWith('.')) name.chop(1);
  return name == "invalid" || name.endsWith(".invalid");
}

std::optional<QString> addressRefusal(const QUrl& url) {
  // The shown address omits user info, query and fragment, so a refusal message does not repeat
  // them.
  const QString shown = url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
    return userText("Not sent: %1 is not an http or https address.").arg(shown);
  }
  if (isReservedInvalidHost(url.host())) {
    return userText("Not sent: the host of %1 is under the reserved .invalid domain; set the service address.")
        .arg(shown);
  }
  if (scheme == "http" && !isLoopbackHost(url.host())) {
    return userText("Not sent: %1 uses unencrypted http and is not on this machine.").arg(shown);
  }
  return std::nullopt;
}

}  // namespace tessal::app
