import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// One checkpoint of the set-up: a filled check when done, a ring when not.
RowLayout {
    id: checkpoint

    property bool done: false
    property string label

    spacing: 8
    // A label that says why a step waits can be long: it wraps.
    Layout.fillWidth: true

    SymbolIcon {
        name: checkpoint.done ? "checkmark.circle.fill" : "circle"
        color: checkpoint.done ? Theme.success : Theme.decorative
        size: 13
        Layout.alignment: Qt.AlignVCenter
    }
    KitText {
        text: checkpoint.label
        font: Theme.font(13, Font.Normal)
        color: checkpoint.done ? Theme.ink : Theme.bodyText
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
    }
}
