import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// Settings › Updates: the installed version, a check now, and the two
// automatic-update settings, which the updater keeps itself.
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
        footer: qsTr("With automatic installs off, Tessal asks before installing each update.")
        SettingRow {
            label: qsTr("Check for updates automatically")
            SettingSwitch {
                objectName: "automaticChecksSwitch"
                text: qsTr("Check for updates automatically")
                enabled: page.updater !== null
                value: page.updater !== null && page.updater.automaticallyChecksForUpdates
                onSwitched: on => page.updater.automaticallyChecksForUpdates = on
            }
        }
        SettingRow {
            label: qsTr("Install updates automatically")
            SettingSwitch {
                objectName: "automaticInstallsSwitch"
                text: qsTr("Install updates automatically")
                enabled: page.updater !== null && page.updater.automaticallyChecksForUpdates
                value: page.updater !== null && page.updater.automaticallyDownloadsUpdates
                onSwitched: on => page.updater.automaticallyDownloadsUpdates = on
            }
        }
    }
}
