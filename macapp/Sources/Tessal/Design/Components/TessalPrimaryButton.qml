import QtQuick
import Tessal.Kit

// Filled button. Disabled it keeps its disabled look, pressed or not.
KitButton {
    id: control
    property bool compact: false

    font: Theme.font(compact ? 13 : 14, Font.Medium)
    horizontalPadding: compact ? 10 : 16
    verticalPadding: compact ? 7 : 10
    labelColor: enabled ? Theme.paper : Theme.decorative
    fillColor: !enabled ? Theme.coolGrey : (down ? Theme.bodyText : Theme.ink)
}
