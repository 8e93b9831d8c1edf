import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// One setting: label and optional wrapping detail on the left, its control
// at the trailing edge, centred on the row.
RowLayout {
    id: row

    property string label
    property string detail
    // A failure's message takes Theme.danger.
    property color detailColor: Theme.muted
    default property alias control: controlSlot.data

    Layout.fillWidth: true
    spacing: 16

    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        KitText {
            text: row.label
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        KitText {
            visible: row.detail !== ""
            text: row.detail
            font: Theme.font(12, Font.Normal)
            color: row.detailColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    Item {
        Layout.minimumWidth: 10
        implicitWidth: 10
    }
    Item {
        id: controlSlot
        readonly property Item shown: children.length > 0 ? children[0] : null
        implicitWidth: shown ? shown.implicitWidth : 0
        implicitHeight: shown ? shown.implicitHeight : 0
        Layout.alignment: Qt.AlignVCenter | Qt.AlignRight
    }
}
