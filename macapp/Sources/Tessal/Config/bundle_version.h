#pragma once
// The app's version text and build number, as a Mac bundle's information
// file carries them ("CFBundleShortVersionString", "CFBundleVersion"); set
// at build time (TESSAL_APP_VERSION, TESSAL_APP_BUILD).

#include <QString>

namespace tessal::app {

QString bundleShortVersion();
QString bundleVersion();

}  // namespace tessal::app
