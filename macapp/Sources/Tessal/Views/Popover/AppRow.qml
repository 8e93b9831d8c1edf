import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// One installed app in the popover: its tile, name, address (or what it
// is doing) and health. A click opens the address.
Rectangle {
    id: row

    // The one AppState and one of its instances.
    property var app: null
    property var instance: ({})

    // Read again whenever the domains change: an address usually arrives
    // after its app.
    readonly property var boundDomains: app && app.domains && instance.id !== undefined
        ? app.domainsBoundToInstance(instance.id) : []
    readonly property string address: boundDomains.length > 0 ? boundDomains[0].domain : ""
    // Paused apps are stopped, whatever the cloud last heard.
    readonly property string health: app && app.runState === "paused" ? "paused" : (instance.health || "")
    readonly property string subtitle: address !== "" ? address
        : instance.runtimeType === "system" ? healthWord(health)
        : qsTr("No web address")
    readonly property bool hovering: pointer.containsMouse

    function healthWord(health) {
        switch (health) {
        case "running": return qsTr("Running on this computer")
        case "settingUp": return qsTr("Starting")
        case "error": return qsTr("Not working")
        case "paused": return qsTr("Paused")
        default: return qsTr("Not running")
        }
    }
    function healthColor(health) {
        switch (health) {
        case "running": return Theme.success
        case "settingUp": return Theme.warning
        case "error": return Theme.danger
        default: return Theme.decorative
        }
    }

    objectName: "appRow-" + (instance.id || "")
    Layout.fillWidth: true
    implicitHeight: line.implicitHeight + 12
    radius: 12
    color: hovering ? Theme.hover : "transparent"

    ToolTip.visible: hovering
    ToolTip.delay: 600
    ToolTip.text: address !== "" ? address : (instance.templateId || "")

    RowLayout {
        id: line
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 6
        anchors.bottomMargin: 6
        spacing: 12

        AppTile {
            name: row.instance.shortName || ""
            Layout.alignment: Qt.AlignVCenter
        }
        ColumnLayout {
            spacing: 1
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignVCenter
            KitText {
                text: row.instance.shortName || ""
                font: Theme.font(13, Font.Normal)
                color: Theme.ink
                elide: Text.ElideRight
                maximumLineCount: 1
                Layout.fillWidth: true
            }
            KitText {
                objectName: "appSubtitle"
                text: row.subtitle
                font: Theme.font(12, Font.Normal)
                color: Theme.muted
                elide: Text.ElideMiddle
                maximumLineCount: 1
                Layout.fillWidth: true
            }
        }
        HealthDot {
            objectName: "healthDot"
            color: row.healthColor(row.health)
            Layout.leftMargin: 4
            Layout.alignment: Qt.AlignVCenter
        }
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: row.address !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: if (row.address !== "") row.app.openInstanceWithId(row.instance.id)
    }
}
