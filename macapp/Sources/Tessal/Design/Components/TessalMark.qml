import QtQuick
import Tessal.Kit

// The logo glyph `size` high, or with the word mark: a glyph of 0.75·size
// and "Tessal" at `size`, spaced 0.42·size (both rounded, halves away from
// zero). One accessible element named "Tessal".
Item {
    id: mark

    property real size: 20
    property bool withWordmark: false
    readonly property real glyphHeight: withWordmark ? roundAway(size * 0.75) : size
    readonly property real wordSpacing: withWordmark ? roundAway(size * 0.42) : 0
    readonly property real glyphRatio: 1.341880341880342

    implicitWidth: glyph.width + (withWordmark ? wordSpacing + word.implicitWidth : 0)
    implicitHeight: withWordmark ? Math.max(glyph.height, word.implicitHeight) : size

    function roundAway(value) {
        return Math.sign(value) * Math.round(Math.abs(value));
    }

    Accessible.role: Accessible.Graphic
    Accessible.name: qsTr("Tessal")

    TessalGlyph {
        id: glyph
        objectName: "markGlyph"
        width: mark.glyphHeight * mark.glyphRatio
        height: mark.glyphHeight
        anchors.verticalCenter: parent.verticalCenter
    }
    KitText {
        id: word
        objectName: "markWord"
        visible: mark.withWordmark
        x: glyph.width + mark.wordSpacing
        anchors.verticalCenter: parent.verticalCenter
        text: qsTr("Tessal")
        font: Theme.font(mark.size, Font.Medium)
        Accessible.ignored: true
    }
}
