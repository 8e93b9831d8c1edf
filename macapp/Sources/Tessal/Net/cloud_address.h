#pragma once
// Request addresses of the cloud clients, and the checks every address must
// pass before a request carrying a credential goes out.
//
// cloudAddress appends path components to the configured base: exactly one
// "/" between base and path, a path the base has is kept ("…/api/" with
// "devices" gives "…/api/devices"). Each component is one path segment with
// every character outside A-Z a-z 0-9 "-" "." "_" "~" percent-encoded, so a
// device id holding "/", "?", "#" or "%" cannot change the route; a
// component "." or ".." (which a server would fold into another route) or an
// empty one is refused. Query items are set apart from the path.

#include <QString>
#include <QUrl>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tessal::app {

using QueryItems = std::vector<std::pair<QString, QString>>;

// Errors: "invalid path component \"..\" in a request address".
[[nodiscard]] Result<QUrl> cloudAddress(const QUrl& base, const std::vector<QString>& components,
                                        const QueryItems& query = {});

// A valid http or https address with a host.
bool isHttpAddress(const QUrl& url);
// "localhost", 127.0.0.0/8 or ::1 (what never leaves the machine).
bool isLoopbackHost(const QString& host);
// A name under the reserved "invalid" domain, which no resolver may be
// asked for.
bool isReservedInvalidHost(const QString& host);

// Why a request to url may not be sent, or none: a host under ".invalid"
// (refused before any name lookup), plain http to anything but loopback
// (credentials travel only over https or to this machine), or a scheme
// other than http and https.
std::optional<QString> addressRefusal(const QUrl& url);

}  // namespace tessal::app
