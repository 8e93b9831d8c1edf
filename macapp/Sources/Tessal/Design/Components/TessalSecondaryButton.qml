import QtQuick
import Tessal.Kit

// Outlined button; the hover colour shows only while pressed. Disabled,
// label and outline turn grey, as the primary's fill does.
KitButton {
    property bool compact: false

    font: Theme.font(compact ? 13 : 14, Font.Medium)
    horizontalPadding: compact ? 10 : 16
    verticalPadding: compact ? 7 : 10
    labelColor: enabled ? Theme.ink : Theme.decorative
    fillColor: enabled && down ? Theme.hover : "transparent"
    outlineColor: enabled ? Theme.ink : Theme.decorative
}
