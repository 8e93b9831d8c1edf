import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// This computer's own load (not the engine's containers'): CPU, memory, the one-minute
// load and the time since boot, measured every 1.5 s while the card shows.
// The card owns its sampler; the last figures stay while it is hidden.
TessalSection {
    id: card

    // The one AppState.
    property var app: null

    title: qsTr("This computer right now")

    TelemetryReadout {
        id: readout
        objectName: "telemetryReadout"
        app: card.app
        active: card.visible
    }

    RowLayout {
        objectName: "measuring"
        visible: !readout.measured
        spacing: 8
        BusyIndicator {
            running: parent.visible
            implicitWidth: 16
            implicitHeight: 16
            Layout.alignment: Qt.AlignVCenter
        }
        KitText {
            text: qsTr("Measuring\u2026")
            color: Theme.muted
            Layout.alignment: Qt.AlignVCenter
        }
    }
    ColumnLayout {
        objectName: "figures"
        visible: readout.measured
        Layout.fillWidth: true
        spacing: 10
        LoadMeter {
            objectName: "cpuMeter"
            label: "CPU"
            value: readout.cpuText
            fraction: readout.cpuFraction
            Layout.fillWidth: true
        }
        LoadMeter {
            objectName: "memoryMeter"
            label: "Memory"
            value: readout.memoryText
            fraction: readout.memoryFraction
            Layout.fillWidth: true
        }
        SpecRow {
            label: qsTr("Load (1 min)")
            value: readout.loadText
        }
        SpecRow {
            label: qsTr("Uptime")
            value: readout.uptimeText
        }
    }
}
