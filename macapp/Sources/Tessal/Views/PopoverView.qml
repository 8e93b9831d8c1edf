import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The tray popover's content: a header with the logo and a one-word status,
// the section for the sign-in and set-up state, and the closing row. It
// owns no state. The tray controller derives the header's word and tone
// (statusWord, pillTone: a PillTone) with the icon on every change of the
// app state, and handles openWindow (close, then the main window) and quit.
Rectangle {
    id: popover

    // The one AppState.
    property var app: null
    property string statusWord: "Starting"
    property int pillTone: PillTone.Inert

    signal openWindow()
    signal quit()

    readonly property bool signedIn: app !== null && app.status === "signedIn"
    // What the sections' texts take unless they say otherwise.
    readonly property font textFont: Theme.font(13, Font.Normal)
    readonly property color textColor: Theme.bodyText

    implicitWidth: 340
    implicitHeight: column.implicitHeight
    color: Theme.paper

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        RowLayout {
            objectName: "header"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 16
            Layout.bottomMargin: popover.signedIn ? 14 : 0

            TessalMark {
                size: 13
                withWordmark: true
            }
            Item {
                Layout.fillWidth: true
                Layout.minimumWidth: 12
            }
            StatusPill {
                objectName: "statusPill"
                tone: popover.pillTone
                text: popover.statusWord
            }
        }

        // The sign-in, set-up and apps sections take this place.
        Item {
            objectName: "middleSection"
            Layout.fillWidth: true
        }

        Hairline {}

        ColumnLayout {
            objectName: "footer"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            spacing: 6

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 2
                spacing: 2

                TessalQuietButton {
                    objectName: "moreButton"
                    text: "More\u2026"
                    onClicked: popover.openWindow()
                }
                Item {
                    Layout.fillWidth: true
                }
                TessalQuietButton {
                    objectName: "quitButton"
                    text: "Quit"
                    onClicked: popover.quit()
                }
            }
        }
    }
}
