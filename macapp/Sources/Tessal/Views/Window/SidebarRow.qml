import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// One destination of the window's sidebar: its icon and title on a rounded
// fill when selected; the whole row takes the click.
AbstractButton {
    id: row

    // {name, title, icon}
    property var destination: ({name: "", title: "", icon: ""})
    property bool selected: false

    objectName: "row-" + destination.name
    text: destination.title
    checked: selected  // the selected trait, for accessibility
    Accessible.role: Accessible.PageTab
    Layout.fillWidth: true
    Layout.leftMargin: 8
    Layout.rightMargin: 8
    Layout.topMargin: 1
    Layout.bottomMargin: 1
    leftPadding: 8
    rightPadding: 8
    topPadding: 6
    bottomPadding: 6

    background: Rectangle {
        radius: 8
        color: row.selected ? Theme.signal : "transparent"
    }
    contentItem: RowLayout {
        spacing: 8
        Item {
            implicitWidth: 18
            implicitHeight: 18
            SymbolIcon {
                anchors.centerIn: parent
                name: row.destination.icon
                size: 15
                color: row.selected ? Theme.ink : Theme.muted
            }
        }
        KitText {
            text: row.text
            font: Theme.font(14, Font.Normal)
            color: Theme.ink
            Layout.fillWidth: true
        }
    }
}
