import QtQuick
import Tessal.Kit

// A text from state that the user can select and copy, shown as it is.
TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    color: Theme.ink
    font: Theme.font(14, Font.Normal)
}
