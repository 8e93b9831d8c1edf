import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// The main window once this computer is set up: a sidebar of destinations
// and, beside it, up to two notices above the page of the selection. The
// selection lives in the app state (windowSelection), so it outlasts the
// window; a page is built afresh whenever it is shown.
Item {
    id: shell

    // The one AppState.
    property var app: null

    readonly property string mode: app ? (app.uiModeOverride ? app.uiModeOverride : app.accountUiMode) : "easy"
    readonly property string selection: app ? app.windowSelection : "overview"
    readonly property string title: WindowNavigation.title(selection)
    readonly property bool sessionExpired: app !== null && app.sessionExpired === true
    readonly property bool localNetworkBlocked: app !== null && app.localNetworkBlocked === true
    // Read only while the notice shows: it looks at the machine.
    readonly property var firewallStep: localNetworkBlocked ? app.bridgeFirewallStep : ({})
    readonly property var unopenedPage: app ? app.unopenedPage : undefined

    // A change of mode drops a page the new mode does not offer; the mode
    // found when the shell first shows changes nothing.
    property string shownMode: ""
    onModeChanged: {
        if (!app) return
        if (shownMode !== "") {
            const next = WindowNavigation.selectionAfterModeChange(selection, mode)
            if (next !== selection) app.selectDestination(next)
        }
        shownMode = mode
    }
    Component.onCompleted: if (app) shownMode = mode

    Rectangle {
        id: sidebar
        objectName: "sidebar"
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        width: 216  // at least 200, at most 260
        color: Theme.paper

        ColumnLayout {
            anchors { fill: parent; topMargin: 12 }
            spacing: 0

            SectionHeader { text: qsTr("Your computer") }
            Repeater {
                model: WindowNavigation.deviceDestinations(shell.mode)
                SidebarRow {
                    required property var modelData
                    destination: modelData
                    selected: shell.selection === modelData.name // qmllint disable unqualified
                    onClicked: shell.app.selectDestination(modelData.name) // qmllint disable unqualified
                }
            }
            SectionHeader { text: qsTr("Settings"); Layout.topMargin: 14 }
            Repeater {
                model: WindowNavigation.settingsDestinations()
                SidebarRow {
                    required property var modelData
                    destination: modelData
                    selected: shell.selection === modelData.name // qmllint disable unqualified
                    onClicked: shell.app.selectDestination(modelData.name) // qmllint disable unqualified
                }
            }
            Item { Layout.fillHeight: true }
        }
    }
    Hairline {
        anchors { left: sidebar.right; top: parent.top; bottom: parent.bottom }
        width: 1
        height: parent.height
    }

    ColumnLayout {
        objectName: "detail"
        anchors { left: sidebar.right; leftMargin: 1; right: parent.right; top: parent.top; bottom: parent.bottom }
        spacing: 0

        ColumnLayout {
            objectName: "notices"
            visible: shell.sessionExpired || shell.localNetworkBlocked || !!shell.unopenedPage
            spacing: 10
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 16

            ShellNotice {
                objectName: "sessionExpiredNotice"
                visible: shell.sessionExpired
                title: qsTr("Session expired")
                symbol: "person.crop.circle.badge.exclamationmark"
                explanation: shell.app ? shell.app.sessionExpiredText : ""
                action: qsTr("Sign in again")
                onTriggered: shell.app.startBrowserLogin()
            }
            // No settings pane grants this on Linux: the notice names the
            // likely cause (inferred from probes that time out) and the step
            // for the firewall this computer runs, and has no button.
            ShellNotice {
                objectName: "localNetworkNotice"
                visible: shell.localNetworkBlocked
                title: qsTr("Connections to Docker's bridge are blocked")
                symbol: "exclamationmark.triangle"
                explanation: qsTr("Tessal can't reach the engine's bridge at %1, TCP port 8443, so your web addresses will not become reachable. The connections get no answer, so a firewall rule probably drops them; Tessal recovers on its own once they pass. %2").arg(shell.app && shell.app.engineBridgeAddress !== "" ? shell.app.engineBridgeAddress : qsTr("its bridge address")).arg(shell.firewallStep.text || "")
                command: shell.firewallStep.command || ""
                keepText: shell.firewallStep.keepText || ""
                keepLine: shell.firewallStep.keepLine || ""
            }
            // A page of any view that no browser opened.
            OpenByHandNotice {
                objectName: "unopenedPageNotice"
                visible: !!shell.unopenedPage
                message: shell.unopenedPage ? shell.unopenedPage.message : ""
                address: shell.unopenedPage ? shell.unopenedPage.address : ""
                onDismissed: shell.app.dismissUnopenedPage()
            }
        }

        Loader {
            id: page
            objectName: "page"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // A new source builds the page afresh, dropping the last one's state.
            source: shell.pageFile(shell.selection, shell.mode)
            onLoaded: {
                if (item.hasOwnProperty("app")) item.app = Qt.binding(() => shell.app)
                if (item.hasOwnProperty("page")) item.page = Qt.binding(() => shell.selection)
            }
        }
    }

    function pageFile(destination, mode) {
        switch (destination) {
        case "overview": return mode === "advanced" ? "DeviceTab.qml" : "EasyHome.qml"
        case "apps": return "HostingTab.qml"
        case "systemServices": return "SystemServicesTab.qml"
        default: return "SettingsView.qml"
        }
    }

    component SectionHeader: KitText {
        font: Theme.font(12, Font.DemiBold)
        color: Theme.muted
        Layout.leftMargin: 18
        Layout.bottomMargin: 4
    }
}
