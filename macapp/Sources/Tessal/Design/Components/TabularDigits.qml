import QtQuick
import Tessal.Kit

// Text whose digits sit in cells as wide as the font's widest digit, so a
// changing number keeps its width (no OpenType feature switch in this Qt).
Row {
    id: digits

    property string text
    property font font: Theme.font(14, Font.Normal)
    property color color: Theme.ink
    readonly property real digitWidth: Math.max(...Array.from("0123456789", d => metrics.advanceWidth(d)))

    baselineOffset: metrics.ascent

    FontMetrics {
        id: metrics
        font: digits.font
    }
    // Qt 6.4's linter does not see this file's ids from inside a delegate.
    // qmllint disable unqualified
    Repeater {
        model: Array.from(digits.text)
        KitText {
            id: cell
            required property string modelData
            readonly property bool isDigit: modelData >= "0" && modelData <= "9"
            text: cell.modelData
            font: digits.font
            color: digits.color
            width: cell.isDigit ? digits.digitWidth : cell.implicitWidth
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
