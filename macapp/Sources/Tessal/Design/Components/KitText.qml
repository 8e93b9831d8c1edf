import QtQuick
import Tessal.Kit

// Every text the kit shows: plain text, so markup in a server's message, a
// domain or an app name is shown as it is, never formatted or loaded.
Text {
    textFormat: Text.PlainText
    color: Theme.ink
    font: Theme.font(14, Font.Normal)
}
