import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// A full-width card in a caller's tint, with an optional title.
Pane {
    id: card

    property color tint: Theme.mist
    property string title
    default property alias content: body.data

    Layout.fillWidth: true
    leftPadding: 14
    rightPadding: 14
    topPadding: 12
    bottomPadding: 14
    background: Rectangle {
        color: card.tint
        radius: 12
    }

    ColumnLayout {
        width: parent.width
        spacing: 6
        KitText {
            visible: card.title !== ""
            text: card.title
            font: Theme.font(15, Font.Medium)
            Layout.fillWidth: true
            wrapMode: Text.Wrap
        }
        ColumnLayout {
            id: body
            spacing: 6
            Layout.fillWidth: true
        }
    }
}
