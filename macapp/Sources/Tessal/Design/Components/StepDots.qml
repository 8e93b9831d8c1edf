import QtQuick
import Tessal.Kit

// Which step of how many is on screen. None for a total of 0, none
// highlighted for an index out of range. The current step is a longer
// pill in ink: the pale signal colour barely stood out from the grey dots.
Row {
    id: dots

    property int index
    property int total

    spacing: 6
    Accessible.role: Accessible.Indicator
    Accessible.name: qsTr("Step %1 of %2").arg(index + 1).arg(total)

    // Qt 6.4's linter does not see this file's ids from inside a delegate.
    // qmllint disable unqualified
    Repeater {
        model: Math.max(0, dots.total)
        Rectangle {
            id: dot
            required property int index
            readonly property bool current: dot.index === dots.index
            width: current ? 16 : 6
            height: 6
            radius: 3
            color: current ? Theme.ink
                : Qt.rgba(Theme.systemSecondary.r, Theme.systemSecondary.g, Theme.systemSecondary.b, 0.3)
        }
    }
}
