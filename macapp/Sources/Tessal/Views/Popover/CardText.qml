import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The body of a popover card: running text, wrapped.
KitText {
    font: Theme.font(13, Font.Normal)
    color: Theme.bodyText
    wrapMode: Text.Wrap
    Layout.fillWidth: true
}
