import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// A card with an optional header row (title and trailing accessory, on the
// first baseline), the content, and an optional footer that wraps, never cut.
TessalCard {
    id: section

    property string title
    property string footer
    property alias accessory: accessorySlot.data
    default property alias content: body.data
    readonly property bool hasHeader: title !== "" || accessorySlot.children.length > 0

    Layout.fillWidth: true
    padding: 16

    ColumnLayout {
        width: parent.width
        spacing: 10

        RowLayout {
            objectName: "sectionHeader"
            visible: section.hasHeader
            Layout.fillWidth: true
            KitText {
                visible: section.title !== ""
                text: section.title
                font: Theme.font(15, Font.Medium)
                Layout.alignment: Qt.AlignBaseline
            }
            Item {
                Layout.fillWidth: true
                Layout.minimumWidth: 10
            }
            Item {
                id: accessorySlot
                readonly property Item shown: children.length > 0 ? children[0] : null
                implicitWidth: shown ? shown.implicitWidth : 0
                implicitHeight: shown ? shown.implicitHeight : 0
                baselineOffset: shown ? shown.baselineOffset : 0
                Layout.alignment: Qt.AlignBaseline
            }
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 10
        }
        KitText {
            objectName: "sectionFooter"
            visible: section.footer !== ""
            text: section.footer
            font: Theme.font(12, Font.Normal)
            color: Theme.muted
            wrapMode: Text.Wrap
            topPadding: 2
            Layout.fillWidth: true
        }
    }
}
