import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// A warning above every page of the window: a titled explanation on a mist
// card, with a button when there is something to do about it.
Rectangle {
    id: notice

    property string title
    property string symbol
    property string explanation
    property string action  // none: no button
    property string command  // one for a terminal, under the explanation; none: no line
    property string keepText  // where what the command does is kept; none: no text
    property string keepLine  // the line for that file, under keepText
    signal triggered()

    Layout.fillWidth: true
    implicitHeight: noticeColumn.implicitHeight + 32
    radius: 12
    color: Theme.mist

    ColumnLayout {
        id: noticeColumn
        anchors { fill: parent; margins: 16 }
        spacing: 10
        RowLayout {
            spacing: 6
            SymbolIcon { name: notice.symbol; size: 15; color: Theme.warning }
            KitText { text: notice.title; font: Theme.font(15, Font.Medium); color: Theme.warning }
        }
        KitText {
            objectName: notice.objectName + "Explanation"
            text: notice.explanation
            color: Theme.bodyText
            wrapMode: Text.Wrap
            maximumLineCount: 16  // the bridge's firewall step beside ufw or firewalld takes fourteen at the narrowest width
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        CommandLine {
            objectName: notice.objectName + "Command"
            text: notice.command
        }
        KitText {
            objectName: notice.objectName + "KeepText"
            visible: text !== ""
            text: notice.keepText
            color: Theme.bodyText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        CommandLine {
            objectName: notice.objectName + "KeepLine"
            text: notice.keepLine
        }
        TessalPrimaryButton {
            objectName: notice.objectName + "Button"
            visible: notice.action !== ""
            text: notice.action
            compact: true
            onClicked: notice.triggered()
        }
    }
}
