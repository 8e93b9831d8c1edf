import QtQuick
import Tessal.Kit

// Borderless text button; it keeps its natural width.
KitButton {
    fullWidth: false
    font: Theme.font(13, Font.Normal)
    horizontalPadding: 10
    verticalPadding: 7
    labelColor: Theme.bodyText
    fillColor: down ? Theme.hover : "transparent"
}
