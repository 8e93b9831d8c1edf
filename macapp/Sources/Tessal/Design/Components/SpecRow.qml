import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// A label and its value; the value can be selected and copied and its lines
// keep to the trailing edge when it wraps.
RowLayout {
    id: row

    property string label
    property string value
    property string symbol

    Layout.fillWidth: true
    spacing: 10

    SymbolIcon {
        visible: row.symbol !== ""
        name: row.symbol
        color: Theme.muted
        size: 14
        Layout.preferredWidth: 18
        Layout.alignment: Qt.AlignVCenter
    }
    KitText {
        text: row.label
        color: Theme.muted
        Layout.minimumWidth: implicitWidth
        Layout.alignment: Qt.AlignVCenter
    }
    Item {
        Layout.fillWidth: true
        Layout.minimumWidth: 10
    }
    TextEdit {
        id: valueText
        objectName: "specValue"
        text: row.value
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        horizontalAlignment: TextEdit.AlignRight
        color: Theme.ink
        font: Theme.font(14, Font.Normal)
        // Its natural width, narrower (wrapping) only when the row is short.
        // Measured apart: a wrapping TextEdit's implicit width follows its width.
        Layout.fillWidth: true
        Layout.preferredWidth: Math.ceil(natural.advanceWidth) + 1
        Layout.maximumWidth: Math.ceil(natural.advanceWidth) + 1
        Layout.alignment: Qt.AlignVCenter
    }
    TextMetrics {
        id: natural
        font: valueText.font
        text: row.value
    }
}
