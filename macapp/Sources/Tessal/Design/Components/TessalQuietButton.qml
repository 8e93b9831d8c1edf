import QtQuick
import Tessal.Kit

// Borderless text button; it keeps its natural width. Disabled, its label
// turns grey.
KitButton {
    fullWidth: false
    font: Theme.font(13, Font.Normal)
    horizontalPadding: 10
    verticalPadding: 7
    labelColor: enabled ? Theme.bodyText : Theme.decorative
    fillColor: enabled && down ? Theme.hover : "transparent"
}
