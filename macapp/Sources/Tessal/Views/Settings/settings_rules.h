#pragma once
// The settings pages' rules that are more than a binding: the version text.

#include <QString>

namespace tessal::app {

// "<short> (<build>)", with "dev" and "0" for a missing part.
QString appVersionText(const QString& shortVersion, const QString& build);

}  // namespace tessal::app
