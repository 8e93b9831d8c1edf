pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// The apps of this computer as the cloud lists them, each with its health
// and the addresses bound to it, the last load's error, and the addresses
// bound to nothing. It only shows what the app state holds.
Column {
    id: card

    // The one AppState.
    property var app: null

    readonly property var instances: app ? app.instances : []
    readonly property var domains: app ? app.domains : []
    readonly property var unbound: app ? app.unboundDomains : []

    Layout.fillWidth: true
    spacing: 16

    TessalSection {
        objectName: "appsSection"
        width: card.width
        title: qsTr("Apps")
        accessory: KitText {
            objectName: "addressCount"
            text: PageTexts.addressesBound(card.domains.length)
            font: Theme.font(12, Font.Normal)
            color: Theme.muted
        }

        KitText {
            visible: card.instances.length === 0
            text: card.domains.length === 0 ? qsTr("No apps installed yet. Install them from the dashboard.")
                                            : qsTr("No apps installed yet.")
            color: Theme.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        ColumnLayout {
            visible: card.instances.length > 0
            Layout.fillWidth: true
            spacing: 10
            Repeater {
                model: card.instances
                delegate: ColumnLayout {
                    id: entry
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 10
                    Hairline {
                        visible: entry.index > 0
                    }
                    HostingInstanceRow {
                        app: card.app
                        instance: entry.modelData
                    }
                }
            }
        }
        KitText {
            objectName: "hostingError"
            visible: text !== ""
            text: card.app && card.app.hostingError ? card.app.hostingError : ""
            font: Theme.font(12, Font.Normal)
            color: Theme.danger
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    TessalSection {
        objectName: "unboundSection"
        width: card.width
        visible: card.unbound.length > 0
        title: qsTr("Addresses without an app")
        footer: qsTr("Assign one to an app in the dashboard.")

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: card.unbound
                delegate: RowLayout {
                    id: line
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 8
                    SymbolIcon {
                        name: "globe"
                        size: 12
                        color: Theme.muted
                        Layout.alignment: Qt.AlignVCenter
                    }
                    SelectableText {
                        text: line.modelData.domain
                        font: Theme.font(14, Font.Normal)
                        color: Theme.ink
                        Layout.alignment: Qt.AlignVCenter
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    KitText {
                        text: qsTr("unassigned")
                        font: Theme.font(12, Font.Normal)
                        color: Theme.muted
                        Layout.alignment: Qt.AlignVCenter
                    }
                }
            }
        }
    }
}
