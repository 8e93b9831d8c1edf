import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// The overview page in the advanced mode, card by card: this computer and
// its one-word status, every part of the hosting stack with its restart,
// what Tessal has on this computer and how the apps share it, the engine's
// live load with the disk that holds the apps, this computer's hardware
// facts and its live figures (the telemetry card owns its sampler). It
// keeps only the gathered facts; everything else is the app state's. No
// VM reserves anything or boots here, and no data disk grows: the apps run
// in the host's own engine.
TessalPage {
    id: page

    // The one AppState.
    property var app: null

    readonly property var enrollment: app ? app.enrollment : undefined
    readonly property string vmState: app ? app.vmState.state : "stopped"
    readonly property bool paused: app !== null && app.runState === "paused"

    // On appearing, side by side: this computer's facts and, when enrolled,
    // the poll and a load of the hosting data right away.
    function appear() {
        if (page.app && page.enrollment) {
            page.app.startHostingPolling();
            page.app.startLoadingHosting();
        }
    }

    Component.onCompleted: appear()
    onAppChanged: appear()

    HomeStatus {
        id: home
        objectName: "homeStatus"
        app: page.app
    }
    MachineFacts {
        id: facts
        app: page.app
        onAppChanged: gather()
        Component.onCompleted: gather()
    }

    TessalCard {
        objectName: "startingNotice"
        visible: page.app !== null && page.app.menuBarStatus === "starting"
        Layout.fillWidth: true

        RowLayout {
            width: parent.width
            spacing: 10
            BusyIndicator {
                running: parent.visible
                padding: 0
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
            }
            KitText {
                text: qsTr("Starting up — Tessal is connecting to this computer's Docker Engine and bringing up the agent and the network tunnel. This can take a moment.")
                color: Theme.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    TessalCard {
        objectName: "identityCard"
        Layout.fillWidth: true

        RowLayout {
            width: parent.width
            spacing: 16
            SymbolIcon {
                name: "desktopcomputer"
                size: 32
                color: Theme.muted
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
                Layout.alignment: Qt.AlignTop
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                KitText {
                    objectName: "displayName"
                    text: facts.gathered ? facts.hostName
                        : page.enrollment ? page.enrollment.name : qsTr("This computer")
                    font: Theme.font(20, Font.Medium)
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                KitText {
                    objectName: "systemLine"
                    text: facts.gathered ? facts.osText : qsTr("Loading…")
                    color: Theme.muted
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                StatusBadge {
                    objectName: "statusBadge"
                    text: home.badgeText
                    tone: home.badgeTone
                    Layout.topMargin: 2
                }
            }
            TessalSecondaryButton {
                objectName: "openInDashboard"
                compact: true
                text: qsTr("Open in dashboard")
                Layout.alignment: Qt.AlignTop
                onClicked: page.app.openDashboardDevicePage()
            }
        }
    }

    TessalCard {
        objectName: "hostingCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 10

            KitText {
                text: qsTr("Hosting")
                font: Theme.font(15, Font.Medium)
            }
            // Qt 6.4's linter does not see this file's ids from inside a delegate.
            // qmllint disable unqualified
            Repeater {
                model: home.statusRows
                delegate: DeviceStatusRow {
                    required property var modelData
                    app: page.app
                    entry: modelData
                }
            }
            // qmllint enable unqualified
            ColumnLayout {
                objectName: "orphanNotice"
                visible: page.app !== null && page.app.vmOrphanConflict
                spacing: 6
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.bottomMargin: 4
                KitText {
                    text: qsTr("Tessal's connection to the engine from a previous session (TessalVM) is still running, so a fresh one can't start.")
                    color: Theme.muted
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                TessalPrimaryButton {
                    objectName: "recoverOrphan"
                    compact: true
                    text: qsTr("Stop it and retry")
                    onClicked: page.app.recoverOrphanVM()
                }
            }
            // Always shown, also on a computer that does not host; only the
            // shown one answers to the name.
            TessalPrimaryButton {
                visible: page.paused
                objectName: visible ? "pauseResume" : ""
                compact: true
                text: qsTr("Resume")
                // A resume waits until the pause's stop has ended.
                enabled: !(page.app && page.app.appsStopping === true)
                Layout.topMargin: 6
                onClicked: page.app.togglePause()
            }
            TessalSecondaryButton {
                visible: !page.paused
                objectName: visible ? "pauseResume" : ""
                compact: true
                text: qsTr("Pause")
                Layout.topMargin: 6
                onClicked: page.app.togglePause()
            }
        }
    }

    TessalCard {
        objectName: "footprintCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 10

            KitText {
                text: qsTr("tessal footprint")
                font: Theme.font(15, Font.Medium)
            }
            SpecRow {
                label: qsTr("Running templates")
                value: page.app ? String(page.app.instances.length) : "0"
                symbol: "square.stack.3d.up"
            }
            SpecRow {
                label: qsTr("Bound domains")
                value: page.app ? String(page.app.domains.length) : "0"
                symbol: "globe"
            }
            KitText {
                objectName: "resourcesText"
                text: facts.resourcesText
                font: Theme.font(12, Font.Normal)
                color: Theme.decorative
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }

    TessalCard {
        objectName: "vmLoadCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 10

            KitText {
                text: qsTr("Engine load")
                font: Theme.font(15, Font.Medium)
            }
            LoadMeter {
                visible: page.vmState === "running"
                label: "CPU"
                fraction: home.cpuFraction
                value: home.cpuText
                Layout.fillWidth: true
            }
            LoadMeter {
                visible: page.vmState === "running"
                label: "Memory"
                fraction: home.memFraction
                value: home.memText
                Layout.fillWidth: true
            }
            KitText {
                visible: page.vmState !== "running"
                text: page.vmState === "starting" ? qsTr("Connecting to the engine…") : qsTr("Not connected to the engine.")
                color: Theme.muted
            }
            // The disk that holds the apps, as far as the engine told.
            LoadMeter {
                objectName: "storageMeter"
                label: "Storage"
                fraction: home.diskFraction
                value: home.diskText
                Layout.fillWidth: true
            }
        }
    }

    TessalCard {
        objectName: "systemCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 10

            KitText {
                text: qsTr("System")
                font: Theme.font(15, Font.Medium)
            }
            BusyIndicator {
                visible: !facts.gathered
                running: visible
                padding: 0
                Layout.preferredWidth: 16
                Layout.preferredHeight: 16
            }
            SpecRow {
                visible: facts.gathered
                label: qsTr("Processor")
                value: facts.chip
                symbol: "cpu"
            }
            SpecRow {
                visible: facts.gathered
                label: qsTr("Processor cores")
                value: String(facts.cpuCores)
                symbol: "cpu"
            }
            SpecRow {
                visible: facts.gathered
                label: qsTr("Memory")
                value: facts.memoryText
                symbol: "memorychip"
            }
            SpecRow {
                visible: facts.gathered
                label: qsTr("Storage")
                value: facts.storageText
                symbol: "internaldrive"
            }
            // The system's own name, where the Mac names macOS.
            SpecRow {
                visible: facts.gathered
                label: facts.systemName
                value: String(facts.osMajorVersion)
                symbol: "apple.logo"
            }
        }
    }

    TelemetryCard {
        objectName: "telemetryCard"
        app: page.app
        Layout.fillWidth: true
    }
}
