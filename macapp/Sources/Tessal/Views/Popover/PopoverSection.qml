import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The frame the popover's sign-in and set-up sections share: a column
// under a headline.
ColumnLayout {
    id: section

    property string headline
    default property alias content: body.data

    spacing: 12

    KitText {
        text: section.headline
        font: Theme.font(17, Font.Normal)
        color: Theme.ink
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        Layout.topMargin: 12
    }
    ColumnLayout {
        id: body
        spacing: 12
        Layout.fillWidth: true
        Layout.leftMargin: 20
        Layout.rightMargin: 20
        Layout.bottomMargin: 20
    }
}
