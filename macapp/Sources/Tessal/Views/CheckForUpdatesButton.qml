import QtQuick
import Tessal.Kit

// Starts an update check the user asked for; usable only while the
// updater can check (it has started with a feed and no check is running).
TessalSecondaryButton {
    id: button

    property var updater: null

    text: qsTr("Check for Updates…")
    enabled: button.updater !== null && button.updater.canCheckForUpdates
    onClicked: button.updater.checkForUpdates()
}
