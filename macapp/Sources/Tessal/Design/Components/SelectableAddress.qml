import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// An address to copy by hand: plain text, selectable, wrapped anywhere (a
// long address has no spaces).
TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    wrapMode: TextEdit.WrapAnywhere
    color: Theme.ink
    font: Theme.font(12, Font.Normal)
    Layout.fillWidth: true
}
