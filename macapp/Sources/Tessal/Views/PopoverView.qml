import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// The tray popover's content: a header with the logo and a one-word status,
// the section for the sign-in and set-up state (or, once set up, the
// notices, the apps and the traffic), and the footer with the main actions.
// It owns no state. The tray controller derives the header's word and tone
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
    readonly property bool setUp: signedIn && app.isSetUp
    // The set-up section stays while a sign-in is still setting up.
    readonly property string middle: !signedIn ? "signIn"
        : !app.isSetUp || app.browserLogin.phase === "settingUp" ? "settingUp"
        : "apps"
    readonly property bool paused: app !== null && app.runState === "paused"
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

        // One of the three shows, by the sign-in and set-up state.
        ColumnLayout {
            objectName: "middleSection"
            spacing: 0
            Layout.fillWidth: true

            SignInSection {
                visible: popover.middle === "signIn"
                app: popover.app
                Layout.fillWidth: true
            }
            SettingUpSection {
                visible: popover.middle === "settingUp"
                app: popover.app
                Layout.fillWidth: true
            }
            Hairline { visible: popover.middle === "apps" }
            ColumnLayout {
                visible: popover.middle === "apps"
                spacing: 18
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 16
                Layout.bottomMargin: 18
                PopoverNotices {
                    app: popover.app
                    Layout.fillWidth: true
                    onOpenWindow: popover.openWindow()
                }
                AppsSection {
                    app: popover.app
                    Layout.fillWidth: true
                }
                TrafficSection {
                    app: popover.app
                    Layout.fillWidth: true
                }
            }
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

            // "Install an app" or an app's row that no browser opened.
            OpenByHandNotice {
                objectName: "unopenedPageNotice"
                visible: popover.setUp && !!popover.app.unopenedPage
                message: popover.app && popover.app.unopenedPage ? popover.app.unopenedPage.message : ""
                address: popover.app && popover.app.unopenedPage ? popover.app.unopenedPage.address : ""
                onDismissed: popover.app.dismissUnopenedPage()
            }
            RowLayout {
                visible: popover.setUp
                spacing: 8
                Layout.fillWidth: true

                TessalPrimaryButton {
                    id: installButton
                    objectName: "installButton"
                    text: qsTr("Install an app")
                    fullWidth: true
                    compact: true
                    enabled: popover.app !== null && popover.app.canInstall
                    // Equal shares of the row, whatever the labels' widths.
                    Layout.preferredWidth: 1
                    onClicked: popover.app.openStore()

                    // A disabled button takes no hover: the area over it tells.
                    HoverHandler { id: installHover }
                    ToolTip.visible: installHover.hovered && !enabled
                    ToolTip.delay: 600
                    ToolTip.text: qsTr("Hosting is not ready yet. Installing works once everything is running.")
                }
                TessalSecondaryButton {
                    objectName: "pauseButton"
                    text: popover.paused ? qsTr("Resume") : qsTr("Pause")
                    // A resume waits until the pause's stop has ended.
                    enabled: !(popover.app && popover.app.appsStopping === true)
                    fullWidth: true
                    compact: true
                    Layout.preferredWidth: 1
                    onClicked: popover.app.togglePause()
                }
            }
            KitText {
                objectName: "installHint"
                visible: popover.setUp && !installButton.enabled && !popover.paused
                         && popover.app.sessionExpired !== true
                text: qsTr("You can install apps once hosting is fully running.")
                font: Theme.font(12, Font.Normal)
                color: Theme.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 2
                spacing: 2

                TessalQuietButton {
                    objectName: "moreButton"
                    text: qsTr("More\u2026")
                    onClicked: popover.openWindow()
                }
                Item {
                    Layout.fillWidth: true
                }
                TessalQuietButton {
                    objectName: "quitButton"
                    text: qsTr("Quit")
                    onClicked: popover.quit()
                }
            }
        }
    }
}
