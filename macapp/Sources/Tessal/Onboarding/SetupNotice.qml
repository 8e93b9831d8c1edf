import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The tinted notice row of the set-up steps: a symbol in the tone's colour,
// the text, and an acknowledgement button when both its title and action
// are given. `text` is shown exactly as it is (a message from state, a
// fixed text without emphasis); `markup` is a fixed text that went through
// SetupModel.boldMarkup (escaped whole, its "**x**" made bold), and only it
// is read as markup. `command`, when given, is a command to run in a
// terminal, shown under the text in a fixed-width face and selectable.
Rectangle {
    id: notice

    // "neutral", "good", "warning" or "bad".
    property string tone: "neutral"
    property string symbol
    property string text
    property string markup
    property string command
    property string ackTitle
    // A function without arguments, or null.
    property var ackAction: null

    readonly property color toneColor: tone === "good" ? Theme.systemGreen
                                       : tone === "warning" ? Theme.systemOrange
                                       : tone === "bad" ? Theme.systemRed
                                       : Theme.systemSecondary

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 20
    radius: 12
    color: Qt.rgba(toneColor.r, toneColor.g, toneColor.b, 0.12)

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 10

        SymbolIcon {
            name: notice.symbol
            color: notice.toneColor
            size: 16
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
        }
        ColumnLayout {
            spacing: 6
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            Text {
                objectName: "noticeText"
                text: notice.markup !== "" ? notice.markup : notice.text
                textFormat: notice.markup !== "" ? Text.StyledText : Text.PlainText
                color: Theme.ink
                font: Theme.font(14, Font.Normal)
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            CommandLine {
                objectName: "noticeCommand"
                text: notice.command
            }
        }
        TessalSecondaryButton {
            objectName: notice.objectName + "Ack"
            visible: notice.ackTitle !== "" && typeof notice.ackAction === "function"
            text: notice.ackTitle
            compact: true
            Layout.alignment: Qt.AlignTop
            onClicked: {
                const act = notice.ackAction
                act()
            }
        }
    }
}
