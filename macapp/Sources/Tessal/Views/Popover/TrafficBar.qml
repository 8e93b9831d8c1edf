import QtQuick
import Tessal.Kit

// Used traffic over the allowance: a stub at least, full at 1 and above,
// where it turns to the warning colour.
Rectangle {
    id: bar

    property real fraction: 0

    implicitHeight: 8
    radius: 4
    color: Theme.coolGrey

    Rectangle {
        objectName: "trafficFill"
        height: parent.height
        width: Math.max(4, Math.min(bar.width, bar.width * bar.fraction))
        radius: 4
        color: bar.fraction >= 1 ? Theme.warning : Theme.muted
    }
}
