import QtQuick
import Tessal.Kit

// Which step of how many is on screen. None for a total of 0, none
// highlighted for an index out of range.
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
            width: 6
            height: 6
            radius: 3
            color: dot.index === dots.index ? Theme.signal
                : Qt.rgba(Theme.systemSecondary.r, Theme.systemSecondary.g, Theme.systemSecondary.b, 0.3)
        }
    }
}
