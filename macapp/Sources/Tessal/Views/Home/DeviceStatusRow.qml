import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// One part of the hosting stack on the device page: its dot, label and
// detail, in danger while the part is broken, and its "Restart" (primary
// for a broken part, quiet for a working one).
RowLayout {
    id: row

    // The one AppState, and the row: {label, ok, detail, part, broken, offersRestart}.
    property var app: null
    property var entry: ({})

    spacing: 10
    Layout.fillWidth: true
    // Rows with and without a button stand equally tall.
    Layout.minimumHeight: quietRestart.implicitHeight

    Rectangle {
        objectName: "statusDot"
        implicitWidth: 8
        implicitHeight: 8
        radius: 4
        color: row.entry.broken ? Theme.danger : row.entry.ok ? Theme.systemGreen : Theme.systemSecondary
        opacity: row.entry.broken || row.entry.ok ? 1 : 0.5
    }
    KitText {
        text: row.entry.label
    }
    Item {
        Layout.fillWidth: true
    }
    KitText {
        objectName: "statusDetail"
        text: row.entry.detail
        color: row.entry.broken ? Theme.danger : Theme.muted
    }
    // Only the shown one answers to the name.
    TessalPrimaryButton {
        visible: row.entry.offersRestart && row.entry.broken
        objectName: visible ? "restart-" + row.entry.part : ""
        compact: true
        text: qsTr("Restart")
        enabled: row.app !== null && !row.app.isRestartingHosting
        onClicked: row.app.restartPartNamed(row.entry.part)
    }
    TessalQuietButton {
        id: quietRestart
        visible: row.entry.offersRestart && !row.entry.broken
        objectName: visible ? "restart-" + row.entry.part : ""
        text: qsTr("Restart")
        enabled: row.app !== null && !row.app.isRestartingHosting
        onClicked: row.app.restartPartNamed(row.entry.part)
    }
}
