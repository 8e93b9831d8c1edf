import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// This month's traffic of this computer against the plan's allowance.
ColumnLayout {
    id: section

    // The one AppState.
    property var app: null
    readonly property var traffic: app ? app.traffic : undefined
    readonly property var fraction: app ? app.trafficFraction : undefined

    spacing: 10

    component Figure: KitText {
        font: Theme.font(12, Font.Normal)
        color: Theme.muted
    }

    Eyebrow { text: qsTr("Traffic this month") }
    KitText {
        visible: section.traffic === undefined
        text: qsTr("No numbers yet.")
        font: Theme.font(13, Font.Normal)
        color: Theme.bodyText
    }
    StatPair {
        visible: section.traffic !== undefined
        value: section.traffic !== undefined ? PopoverFormat.gigabytes(section.traffic.totalBytes) : ""
        label: section.app ? section.app.trafficAllowanceLabel : ""
    }
    TrafficBar {
        objectName: "trafficBar"
        visible: section.traffic !== undefined && section.fraction !== undefined
        fraction: section.fraction !== undefined ? section.fraction : 0
        Layout.fillWidth: true
    }
    RowLayout {
        visible: section.traffic !== undefined
        spacing: 12
        Layout.fillWidth: true
        Figure { text: "\u2193 " + (section.traffic !== undefined ? PopoverFormat.gigabytes(section.traffic.totalRx) : "") }
        Figure { text: "\u2191 " + (section.traffic !== undefined ? PopoverFormat.gigabytes(section.traffic.totalTx) : "") }
        // Takes the rest of the row, pushed to its end; wraps where the
        // row is too narrow for it.
        Figure {
            text: qsTr("counted at the gateway, every 15 min")
            horizontalAlignment: Text.AlignRight
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}
