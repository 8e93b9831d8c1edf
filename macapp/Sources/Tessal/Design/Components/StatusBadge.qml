import QtQuick
import Tessal.Kit

// A dot and a short text in a capsule tinted with the tone's colour.
Rectangle {
    id: badge

    property string text
    property int tone: BadgeTone.Neutral
    readonly property color toneColor: tone === BadgeTone.Good ? Theme.systemGreen
        : tone === BadgeTone.Warning ? Theme.systemOrange
        : tone === BadgeTone.Bad ? Theme.systemRed
        : Theme.systemSecondary

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 6
    radius: height / 2
    color: Qt.rgba(toneColor.r, toneColor.g, toneColor.b, 0.14)

    Row {
        id: row
        x: 8
        y: 3
        spacing: 5
        Rectangle {
            objectName: "badgeDot"
            width: 6
            height: 6
            radius: 3
            color: badge.toneColor
            anchors.verticalCenter: parent.verticalCenter
        }
        KitText {
            text: badge.text
            font: Theme.font(12, Font.Medium)
            color: badge.toneColor
        }
    }
}
