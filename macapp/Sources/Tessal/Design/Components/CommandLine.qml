import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// A command to type in a terminal, on a line of its own: a fixed-width
// face, selectable whole, hidden while empty. A long one breaks between its
// words where it can ("--uid 1000" stays together) and inside a word (a long
// path) only where it must; a copy holds no break.
TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    selectByKeyboard: true
    visible: text !== ""
    wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
    color: Theme.ink
    font.family: "monospace"
    font.pixelSize: 13
    Layout.fillWidth: true
}
