import QtQuick
import Tessal.Kit

// Outlined button; the hover colour shows only while pressed.
KitButton {
    property bool compact: false

    font: Theme.font(compact ? 13 : 14, Font.Medium)
    horizontalPadding: compact ? 10 : 16
    verticalPadding: compact ? 7 : 10
    labelColor: Theme.ink
    fillColor: down ? Theme.hover : "transparent"
    outlineColor: Theme.ink
}
