import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// The shape the three button looks share: a plain-text label centred in a
// rounded rectangle, the whole rectangle clickable.
Button {
    id: control

    property bool fullWidth: false
    property color labelColor: Theme.ink
    property color fillColor: "transparent"
    property color outlineColor: "transparent"

    Layout.fillWidth: fullWidth
    leftInset: 0
    rightInset: 0
    topInset: 0
    bottomInset: 0

    contentItem: KitText {
        text: control.text
        font: control.font
        color: control.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 12
        color: control.fillColor
        border.width: control.outlineColor.a > 0 ? 1 : 0
        border.color: control.outlineColor
    }
}
