import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// Settings › Hosting: the disk that holds the apps, how they share this
// computer, the restart, keeping the computer awake, and the permissions.
// No processor, memory or storage controls: here the apps run in the
// host's own engine, which nothing of Tessal's sizes or reserves.
ColumnLayout {
    id: page

    property var app: null

    spacing: 16

    HostingSettings {
        id: hosting
        app: page.app
    }
    MachineFacts {
        id: facts
        app: page.app
        onAppChanged: gather()
        Component.onCompleted: gather()
    }

    TessalSection {
        objectName: "storageSection"
        title: qsTr("Storage")
        footer: hosting.storageNote
        LoadMeter {
            objectName: "storageMeter"
            label: "Disk"
            fraction: hosting.storageFraction
            value: hosting.storageValueText
            Layout.fillWidth: true
        }
    }

    TessalSection {
        objectName: "resourcesSection"
        title: qsTr("Resources")
        KitText {
            objectName: "resourcesText"
            text: facts.resourcesText
            color: Theme.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    TessalSection {
        objectName: "restartSection"
        title: qsTr("Restart")
        footer: qsTr("Restarts the agent, the connection to the engine, web access and the network tunnel. Your apps keep running in the engine, but their addresses are unreachable for a short while. Nothing is deleted.")
        SettingRow {
            label: qsTr("Restart the hosting services")
            SettingsButton {
                objectName: "restartButton"
                text: page.app.isRestartingHosting ? qsTr("Restarting…") : qsTr("Restart")
                enabled: !page.app.isRestartingHosting && page.app.actAsDevice
                onClicked: hosting.restartHosting()
            }
        }
    }

    TessalSection {
        objectName: "powerSection"
        title: qsTr("Power")
        footer: hosting.keepAwakeNote
        SettingRow {
            label: qsTr("Keep this computer awake while hosting")
            SettingSwitch {
                objectName: "keepAwakeSwitch"
                text: qsTr("Keep this computer awake while hosting")
                value: hosting.canKeepAwake && hosting.keepAwake
                enabled: hosting.canKeepAwake
                onSwitched: on => hosting.keepAwake = on
            }
        }
        SettingRow {
            label: qsTr("Only when plugged in")
            SettingSwitch {
                objectName: "onlyOnACSwitch"
                text: qsTr("Only when plugged in")
                // Never on beside a keep-awake that can't be on.
                value: hosting.canKeepAwake && hosting.keepAwakeOnlyOnAC
                enabled: hosting.canKeepAwake && hosting.keepAwake
                onSwitched: on => hosting.keepAwakeOnlyOnAC = on
            }
        }
    }

    PermissionsSection {
        objectName: "permissionsSection"
        app: page.app
    }
}
