import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// One option of a radio-style choice. The whole row is clickable; it never
// changes `selected` itself (the caller passes the new state).
AbstractButton {
    id: row

    property string title
    property string detail
    property bool selected: false

    Layout.fillWidth: true
    horizontalPadding: 10
    verticalPadding: 8
    checkable: false

    background: Rectangle {
        radius: 12
        color: row.selected ? Theme.signal : "transparent"
    }

    contentItem: RowLayout {
        spacing: 10
        Item {
            objectName: "choiceMark"
            implicitWidth: 16
            implicitHeight: 16
            // The mark's bottom sits 3 px below the title's first baseline.
            baselineOffset: 13
            Layout.alignment: Qt.AlignBaseline
            Rectangle {
                anchors.fill: parent
                radius: 8
                color: "transparent"
                border.width: 1.5
                border.color: row.selected ? Theme.ink : Theme.decorative
            }
            Rectangle {
                objectName: "choiceDot"
                visible: row.selected
                anchors.fill: parent
                anchors.margins: 4
                radius: width / 2
                color: Theme.ink
            }
        }
        ColumnLayout {
            spacing: 2
            baselineOffset: children[0].y + children[0].baselineOffset
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignBaseline
            KitText {
                text: row.title
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            KitText {
                visible: row.detail !== ""
                text: row.detail
                font: Theme.font(12, Font.Normal)
                color: Theme.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
}
