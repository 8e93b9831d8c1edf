import QtQuick
import Tessal.Kit

// Upper-case label on a rounded fill. toUpperCase() is the full,
// locale-independent mapping ("straße" shows "STRASSE").
Rectangle {
    id: pill

    property int tone: PillTone.Signal
    property string text
    readonly property bool inert: tone === PillTone.Inert
    readonly property alias shownText: label.text

    implicitWidth: label.implicitWidth + (inert ? 0 : 28)
    implicitHeight: label.implicitHeight + (inert ? 0 : 14)
    radius: 12
    color: tone === PillTone.Signal ? Theme.coolGrey
        : inert ? "transparent"
        : Theme.mist

    KitText {
        id: label
        anchors.centerIn: parent
        text: pill.text.toUpperCase()
        font: Theme.font(11, Font.DemiBold, 0.88)
        color: pill.tone === PillTone.Danger ? Theme.danger
            : pill.inert ? Theme.muted
            : Theme.ink
    }
}
