import QtQuick
import Tessal.Kit

// A settings page's inline button: outlined and compact, its symbol before
// the label, dimmed while disabled.
TessalSecondaryButton {
    id: control

    property string symbol

    compact: true
    opacity: enabled ? 1 : 0.4
    contentItem: Row {
        // On the label's baseline, so a section header lines it up.
        baselineOffset: children[1].y + children[1].baselineOffset
        spacing: 6
        SymbolIcon {
            visible: control.symbol !== ""
            name: control.symbol
            color: control.labelColor
            size: 14
            anchors.verticalCenter: parent.verticalCenter
        }
        KitText {
            text: control.text
            font: control.font
            color: control.labelColor
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
