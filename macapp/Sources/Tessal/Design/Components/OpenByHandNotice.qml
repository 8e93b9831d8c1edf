import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// A page that did not open in the browser: why, its address to copy and
// open by hand, and a button that puts the notice away.
TintCard {
    id: notice

    property string message
    property string address
    signal dismissed()

    tint: Theme.mist

    RowLayout {
        spacing: 6
        Layout.fillWidth: true
        SymbolIcon {
            name: "exclamationmark.triangle"
            size: 14
            color: Theme.warning
            Layout.alignment: Qt.AlignTop
        }
        KitText {
            text: notice.message
            color: Theme.bodyText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    SelectableAddress {
        objectName: notice.objectName + "Address"
        text: notice.address
    }
    TessalQuietButton {
        objectName: notice.objectName + "Dismiss"
        text: qsTr("Dismiss")
        font: Theme.font(12, Font.Normal)
        onClicked: notice.dismissed()
    }
}
