import QtQuick
import QtQuick.Controls.Basic
import Tessal.Kit

// A step's full-width primary button that, while its work runs, shows a
// small spinner in place of its label and cannot be pressed.
TessalPrimaryButton {
    id: button

    property string label
    property bool working: false

    text: working ? "" : label
    fullWidth: true
    enabled: !working

    BusyIndicator {
        objectName: "progress"
        anchors.centerIn: parent
        visible: button.working
        running: button.working
        width: 22
        height: 22
        padding: 0
        // Drawn inside a disabled button: the disabled palette would fade it
        // into the fill.
        palette.disabled.dark: Theme.muted
    }
}
