import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// A window page: a leading column 16 apart, inset by 16, scrolling
// vertically on the paper background.
Rectangle {
    id: page
    default property alias content: column.data

    color: Theme.paper

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ColumnLayout {
            id: column
            x: 16
            y: 16
            width: flick.width - 32
            spacing: 16
        }

        ScrollBar.vertical: ScrollBar {}
    }
}
