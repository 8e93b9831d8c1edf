import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// One permission: its name and badge, what it is for, and its buttons: the
// secondary action (filled, first, only when given) then the primary one.
// While `busy` the buttons wait and a spinner says the action runs.
ColumnLayout {
    id: row

    property string title
    property string detail
    property string badgeText
    property int badgeTone: BadgeTone.Neutral
    property string primaryTitle
    property string secondaryTitle
    property bool busy: false
    property string primaryName
    property string secondaryName

    signal primaryClicked()
    signal secondaryClicked()

    Layout.fillWidth: true
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        KitText {
            text: row.title
            font: Theme.font(14, Font.Medium)
            Layout.alignment: Qt.AlignVCenter
        }
        Item {
            Layout.fillWidth: true
        }
        StatusBadge {
            objectName: "permissionBadge"
            text: row.badgeText
            tone: row.badgeTone
            Layout.alignment: Qt.AlignVCenter
        }
    }
    KitText {
        text: row.detail
        font: Theme.font(12, Font.Normal)
        color: Theme.muted
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    RowLayout {
        Layout.topMargin: 4
        spacing: 10
        TessalPrimaryButton {
            objectName: row.secondaryName
            visible: row.secondaryTitle !== ""
            compact: true
            enabled: !row.busy
            text: row.secondaryTitle
            onClicked: row.secondaryClicked()
        }
        TessalSecondaryButton {
            objectName: row.primaryName
            visible: row.primaryTitle !== ""
            compact: true
            enabled: !row.busy
            text: row.primaryTitle
            onClicked: row.primaryClicked()
        }
        BusyIndicator {
            objectName: "permissionBusy"
            visible: row.busy
            running: row.busy
            implicitWidth: 20
            implicitHeight: 20
            Layout.alignment: Qt.AlignVCenter
        }
    }
}
