pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The addresses bound to a port of a server on this computer itself, by
// port, each marked live or, when the last probe found nothing listening,
// with a warning. A row is one address on one port: two addresses on the
// same port are two rows.
TessalSection {
    id: card

    // The one AppState.
    property var app: null

    readonly property var proxies: app ? app.reverseProxies : []
    readonly property var dangling: app ? app.danglingLocalPorts : []

    title: qsTr("Exposed local ports")
    footer: qsTr("Addresses that point at a service you run directly on this computer. They are public while bound, so remove the binding in the dashboard when you are done.")
    accessory: TessalSecondaryButton {
        objectName: "manageInDashboard"
        compact: true
        text: qsTr("Manage in dashboard")
        onClicked: card.app.openDashboardDevicePage()
    }

    KitText {
        visible: card.proxies.length === 0
        text: qsTr("None bound. You can point an address at a local port in the dashboard.")
        color: Theme.muted
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Repeater {
        model: card.proxies
        delegate: ColumnLayout {
            id: entry
            required property var modelData
            readonly property string port: String(entry.modelData.port)
            readonly property bool isDangling: card.dangling.indexOf(entry.modelData.port) >= 0

            objectName: "proxy-" + entry.modelData.domain + ":" + entry.port
            Layout.fillWidth: true
            Layout.topMargin: 2
            Layout.bottomMargin: 2
            spacing: 2

            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                HealthDot {
                    implicitWidth: 9
                    implicitHeight: 9
                    color: entry.isDangling ? Theme.systemOrange : Theme.systemGreen
                    Layout.alignment: Qt.AlignVCenter
                }
                ColumnLayout {
                    spacing: 1
                    KitText {
                        text: entry.modelData.domain
                        font: Theme.font(14, Font.Medium)
                    }
                    KitText {
                        text: qsTr("localhost:%1").arg(entry.port)
                        font: Theme.font(12, Font.Normal)
                        color: Theme.muted
                    }
                }
                Item {
                    Layout.fillWidth: true
                }
                KitText {
                    text: entry.isDangling ? qsTr("no local server") : qsTr("live")
                    font: Theme.font(12, Font.Normal)
                    color: entry.isDangling ? Theme.systemOrange : Theme.systemSecondary
                    Layout.alignment: Qt.AlignVCenter
                }
            }
            KitText {
                visible: entry.isDangling
                text: qsTr("Nothing is listening on :%1. The address shows an error, and anything you later start on this port would be public. Remove the binding if it is unused.").arg(entry.port)
                font: Theme.font(12, Font.Normal)
                color: Theme.systemOrange
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
}
