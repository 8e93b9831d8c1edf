import QtQuick
import QtQuick.Controls.Basic
import Tessal.Kit

// A switch whose checked track is ink. Its own label is hidden: the
// surrounding setting row carries it (the text stays its accessible name).
Switch {
    id: control

    spacing: 0
    padding: 0
    implicitWidth: indicator.implicitWidth
    implicitHeight: indicator.implicitHeight
    contentItem: Item {}
    indicator: Rectangle {
        objectName: "switchTrack"
        implicitWidth: 32
        implicitHeight: 18
        radius: 9
        color: control.checked ? Theme.ink : Theme.hairlineColor
        border.width: control.checked ? 0 : 1
        border.color: Theme.decorative
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            radius: 7
            color: Theme.paper
        }
    }
}
