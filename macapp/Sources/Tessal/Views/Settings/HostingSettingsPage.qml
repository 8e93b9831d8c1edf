import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// Settings › Hosting: the storage and its growth, the engine's processors
// and memory, the restart, keeping the computer awake, and the permissions.
ColumnLayout {
    id: page

    property var app: null
    // The engine menus' values: the stored ones when the page opens, then
    // each choice made here.
    property int engineCPUs: 0
    property int engineMemoryMB: 0

    spacing: 16

    HostingSettings {
        id: hosting
        app: page.app
    }

    Component.onCompleted: {
        page.engineCPUs = hosting.configuredCPUs;
        page.engineMemoryMB = hosting.configuredMemoryMB;
    }

    TessalSection {
        objectName: "storageSection"
        title: qsTr("Storage")
        footer: qsTr("Space your hosted apps may use. If it fills up, installs start failing.")
        accessory: AbstractButton {
            id: expand
            objectName: "storageExpandMenu"
            readonly property string help: qsTr("Grow the hosting storage. The hosting engine briefly restarts to apply it.")
            text: qsTr("Expand storage")
            enabled: hosting.storageExpandSizes.length > 0
            opacity: enabled ? 1 : 0.4
            padding: 0
            hoverEnabled: true
            ToolTip.text: expand.help
            ToolTip.visible: expand.hovered
            ToolTip.delay: 500
            contentItem: Row {
                baselineOffset: children[1].y + children[1].baselineOffset
                spacing: 6
                SymbolIcon {
                    name: "externaldrive.badge.plus"
                    color: Theme.ink
                    size: 14
                    anchors.verticalCenter: parent.verticalCenter
                }
                KitText {
                    text: expand.text
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            onClicked: sizes.open()

            Menu {
                id: sizes
                y: expand.height
                // Qt 6.4's linter does not see this file's ids from inside a delegate.
                // qmllint disable unqualified
                Instantiator {
                    model: hosting.storageExpandSizes
                    delegate: MenuItem {
                        id: size
                        required property int modelData
                        objectName: "expandTo" + size.modelData
                        text: qsTr("%1 GB").arg(size.modelData)
                        contentItem: KitText {
                            text: size.text
                        }
                        onTriggered: hosting.expandStorage(size.modelData)
                    }
                    onObjectAdded: (index, object) => sizes.insertItem(index, object)
                    onObjectRemoved: (index, object) => sizes.removeItem(object)
                }
                // qmllint enable unqualified
            }
        }
        LoadMeter {
            objectName: "storageMeter"
            label: "Used"
            fraction: hosting.storageFraction
            value: hosting.storageValueText
            Layout.fillWidth: true
        }
    }

    TessalSection {
        objectName: "resourcesSection"
        title: qsTr("Resources")
        footer: qsTr("This computer has %1 cores and %2 GB. Two cores and half the memory stay with the system.")
                .arg(hosting.hostCores).arg(hosting.hostMemoryGB)
                + (hosting.enginePendingRestart ? " " + qsTr("The new values apply after a restart.") : "")
        SettingRow {
            label: qsTr("Processor cores")
            ValueMenu {
                objectName: "cpuMenu"
                text: titleOf(selection)
                selection: page.engineCPUs
                options: hosting.cpuOptions
                onPicked: value => {
                    page.engineCPUs = value;
                    hosting.setCPUs(value);
                }
            }
        }
        SettingRow {
            label: qsTr("Memory")
            ValueMenu {
                objectName: "memoryMenu"
                text: titleOf(selection)
                selection: page.engineMemoryMB
                options: hosting.memoryOptionsMB
                title: value => qsTr("%1 GB").arg(Math.floor(value / 1024))
                onPicked: value => {
                    page.engineMemoryMB = value;
                    hosting.setMemoryMB(value);
                }
            }
        }
    }

    TessalSection {
        objectName: "restartSection"
        title: qsTr("Restart")
        footer: qsTr("Stops and restarts the engine, your apps, the web server and the network tunnel. Your apps are offline for about a minute. Nothing is deleted.")
        SettingRow {
            label: hosting.enginePendingRestart ? qsTr("Restart to apply the new values") : qsTr("Restart everything")
            // The one button, in the primary look while new values wait.
            Loader {
                objectName: "restartButton"
                sourceComponent: hosting.enginePendingRestart ? primaryRestart : secondaryRestart
            }
        }
    }

    TessalSection {
        objectName: "powerSection"
        title: qsTr("Power")
        footer: qsTr("Stops the computer falling asleep while it hosts. Idle sleep only. Closing a laptop lid still sleeps it unless an external display is connected.")
        SettingRow {
            label: qsTr("Keep this computer awake while hosting")
            SettingSwitch {
                objectName: "keepAwakeSwitch"
                text: qsTr("Keep this computer awake while hosting")
                value: hosting.keepAwake
                onSwitched: on => hosting.keepAwake = on
            }
        }
        SettingRow {
            label: qsTr("Only when plugged in")
            SettingSwitch {
                objectName: "onlyOnACSwitch"
                text: qsTr("Only when plugged in")
                value: hosting.keepAwakeOnlyOnAC
                enabled: hosting.keepAwake
                onSwitched: on => hosting.keepAwakeOnlyOnAC = on
            }
        }
    }

    PermissionsSection {
        objectName: "permissionsSection"
        app: page.app
    }

    // Qt 6.4's linter does not see this file's ids from inside a component.
    // qmllint disable unqualified
    Component {
        id: primaryRestart
        TessalPrimaryButton {
            compact: true
            text: page.app.isRestartingHosting ? qsTr("Restarting…") : qsTr("Restart")
            enabled: !page.app.isRestartingHosting && page.app.actAsDevice
            onClicked: hosting.restartHosting()
        }
    }
    Component {
        id: secondaryRestart
        SettingsButton {
            text: page.app.isRestartingHosting ? qsTr("Restarting…") : qsTr("Restart")
            enabled: !page.app.isRestartingHosting && page.app.actAsDevice
            onClicked: hosting.restartHosting()
        }
    }
    // qmllint enable unqualified
}
