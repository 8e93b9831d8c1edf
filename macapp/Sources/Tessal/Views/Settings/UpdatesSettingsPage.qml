import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// Settings › Updates: the installed version, a check now, and whether the
// updater checks by itself. There is no "install automatically": the
// check only reports, nothing is ever installed.
ColumnLayout {
    id: page

    property var app: null
    readonly property var updater: page.app.shellActions ? page.app.shellActions.updater : null

    spacing: 16

    SettingsActions {
        id: actions
    }

    TessalSection {
        objectName: "versionSection"
        title: qsTr("Version")
        accessory: CheckForUpdatesButton {
            objectName: "checkForUpdatesButton"
            compact: true
            updater: page.updater
        }
        SpecRow {
            label: qsTr("Installed")
            symbol: "shippingbox"
            value: actions.appVersion
        }
    }

    TessalSection {
        objectName: "automaticUpdatesSection"
        title: qsTr("Automatic updates")
        footer: page.updater !== null && page.updater.hasFeed
                ? ""
                : qsTr("This build of Tessal names no update feed, so it can't check for updates. Get new versions where you got this one.")
        SettingRow {
            label: qsTr("Check for updates automatically")
            SettingSwitch {
                objectName: "automaticChecksSwitch"
                text: qsTr("Check for updates automatically")
                enabled: page.updater !== null && page.updater.hasFeed
                value: page.updater !== null && page.updater.hasFeed && page.updater.automaticallyChecksForUpdates
                onSwitched: on => page.updater.automaticallyChecksForUpdates = on
            }
        }
    }
}
