import QtQuick
import QtQuick.Controls.Basic
import Tessal.Kit

// A symbol that explains itself in a tooltip while the pointer rests on it.
SymbolIcon {
    id: symbol

    property string tip

    HoverHandler {
        id: hover
    }
    ToolTip.visible: hover.hovered && symbol.tip !== ""
    ToolTip.text: symbol.tip
    ToolTip.delay: 500
}
