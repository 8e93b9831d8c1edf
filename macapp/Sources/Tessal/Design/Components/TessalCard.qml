import QtQuick
import QtQuick.Controls.Basic
import Tessal.Kit

// The card look: content inset by `padding` on a rounded cool-grey fill.
Pane {
    padding: 16
    background: Rectangle {
        color: Theme.coolGrey
        radius: 12
    }
}
