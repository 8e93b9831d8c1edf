import QtQuick
import Tessal.Kit
import Tessal.Views

// The letter tile at the start of an app's row.
Rectangle {
    id: tile

    property string name

    implicitWidth: 30
    implicitHeight: 30
    radius: 12
    color: Theme.coolGrey

    KitText {
        anchors.centerIn: parent
        text: PopoverApps.tileLetter(tile.name)
        font: Theme.font(15, Font.Medium)
        color: Theme.ink
    }
}
