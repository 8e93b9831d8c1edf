import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// Settings › General: this computer's interface mode, launch at login, and
// leaving the window or the app.
ColumnLayout {
    id: page

    property var app: null
    readonly property var shell: page.app.shellActions
    // Read from the system once, when the page opens; put back to the real
    // state when a change fails.
    property bool launchAtLogin: false
    property string launchError: ""

    spacing: 16

    Component.onCompleted: page.launchAtLogin = page.shell ? page.shell.launchesAtLogin() : false

    function switchLaunchAtLogin(on) {
        const error = page.shell.setLaunchAtLogin(on);
        page.launchError = error;
        page.launchAtLogin = error === "" ? on : page.shell.launchesAtLogin();
    }

    SettingsActions {
        id: actions
        app: page.app
    }

    TessalSection {
        objectName: "interfaceSection"
        title: qsTr("Interface")
        footer: qsTr("Applies to this computer only. Your account setting is not changed.")
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            ChoiceRow {
                objectName: "followAccountChoice"
                title: qsTr("Follow account")
                detail: page.app.accountUiMode === "advanced" ? qsTr("Currently Advanced") : qsTr("Currently Easy")
                selected: actions.modeChoice === "follow"
                onClicked: actions.modeChoice = "follow"
            }
            ChoiceRow {
                objectName: "easyChoice"
                title: qsTr("Easy")
                detail: qsTr("Simplified, the essentials only")
                selected: actions.modeChoice === "easy"
                onClicked: actions.modeChoice = "easy"
            }
            ChoiceRow {
                objectName: "advancedChoice"
                title: qsTr("Advanced")
                detail: qsTr("All details")
                selected: actions.modeChoice === "advanced"
                onClicked: actions.modeChoice = "advanced"
            }
        }
    }

    TessalSection {
        objectName: "startupSection"
        title: qsTr("Startup")
        footer: qsTr("Opens Tessal when you log in, so hosting comes back on its own after a restart.")
        SettingRow {
            label: qsTr("Launch at login")
            detail: page.launchError
            detailColor: Theme.danger
            SettingSwitch {
                objectName: "launchAtLoginSwitch"
                text: qsTr("Launch at login")
                enabled: !!page.shell
                value: page.launchAtLogin
                onSwitched: on => page.switchLaunchAtLogin(on)
            }
        }
    }

    TessalSection {
        objectName: "windowSection"
        title: qsTr("Window")
        footer: qsTr("Closing the window keeps Tessal and hosting running, in the tray where the desktop has one. Quit stops your apps and the hosting on this computer; the connection to the Tessal network stays up. The next start brings your apps back.")
        RowLayout {
            spacing: 10
            SettingsButton {
                objectName: "minimizeButton"
                // What closing the window does here.
                text: page.shell && page.shell.hasTray ? qsTr("Close to tray") : qsTr("Minimize")
                symbol: "menubar.arrow.up.rectangle"
                onClicked: page.app.closeToMenuBar()
            }
            SettingsButton {
                objectName: "quitButton"
                text: qsTr("Quit Tessal")
                symbol: "power"
                labelColor: Theme.danger
                enabled: !!page.shell
                onClicked: page.shell.quit()
            }
        }
    }
}
