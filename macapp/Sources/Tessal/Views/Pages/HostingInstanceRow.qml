import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// One app of the overview: its health dot, id, template (when it differs)
// and health word, then each address bound to it with its certificate's
// state (a green link once active) and a key when it asks for a password.
ColumnLayout {
    id: row

    property var app: null
    property var instance: ({})

    // Paused apps are stopped, whatever the cloud last heard.
    readonly property string health: app && app.runState === "paused" ? "paused" : (instance.health || "")
    // Read again whenever the domains change.
    readonly property var bound: app && app.domains && instance.id !== undefined
        ? app.domainsBoundToInstance(instance.id) : []

    Layout.fillWidth: true
    Layout.topMargin: 1
    Layout.bottomMargin: 1
    spacing: 4

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        HealthDot {
            objectName: "healthDot"
            implicitWidth: 8
            implicitHeight: 8
            color: row.health === "running" ? Theme.systemGreen
                 : row.health === "error" ? Theme.systemRed
                 : Theme.systemSecondary
            Layout.alignment: Qt.AlignVCenter
        }
        KitText {
            text: row.instance.instanceId || ""
            font: Theme.font(14, Font.Medium)
            Layout.alignment: Qt.AlignVCenter
        }
        KitText {
            visible: row.instance.templateId !== row.instance.instanceId
            text: row.instance.templateId || ""
            font: Theme.font(12, Font.Normal)
            color: Theme.muted
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            Layout.fillWidth: true
        }
        KitText {
            text: row.health === "running" ? qsTr("running")
                : row.health === "settingUp" ? qsTr("setting up")
                : row.health === "error" ? qsTr("error")
                : row.health === "paused" ? qsTr("paused")
                : qsTr("stopped")
            font: Theme.font(12, Font.Normal)
            color: Theme.muted
            Layout.alignment: Qt.AlignVCenter
        }
    }
    Repeater {
        model: row.bound
        delegate: RowLayout {
            id: link
            required property var modelData
            readonly property string user: modelData.basicAuthUser || ""
            Layout.leftMargin: 16
            spacing: 6
            SymbolIcon {
                objectName: "certificateLink"
                name: "link"
                size: 11
                color: link.modelData.certObservedState === "active" ? Theme.systemGreen : Theme.systemSecondary
                Layout.alignment: Qt.AlignVCenter
            }
            SelectableText {
                text: link.modelData.domain
                font: Theme.font(12, Font.Normal)
                color: Theme.bodyText
                Layout.alignment: Qt.AlignVCenter
            }
            HintSymbol {
                objectName: "passwordKey"
                visible: link.user !== ""
                name: "key.fill"
                size: 11
                color: Theme.systemGreen
                tip: qsTr("Password protected (user: %1)").arg(link.user)
                Layout.alignment: Qt.AlignVCenter
            }
        }
    }
}
