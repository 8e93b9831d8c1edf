import QtQuick
import Tessal.Kit

// A small caption over a block, upper-cased at display.
Item {
    id: eyebrow
    property string text
    readonly property alias shownText: label.text

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    baselineOffset: label.baselineOffset

    KitText {
        id: label
        text: eyebrow.text.toUpperCase()
        font: Theme.font(12, Font.DemiBold, 0.96)
        color: Theme.muted
    }
}
