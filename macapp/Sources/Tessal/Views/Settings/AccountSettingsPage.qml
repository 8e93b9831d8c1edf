import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// Settings › Account: who is signed in, this device, the dashboard, and
// leaving the account, which always goes through the removal sheet.
ColumnLayout {
    id: page

    property var app: null

    spacing: 16

    SettingsActions {
        id: actions
        app: page.app
    }

    TessalSection {
        objectName: "accountSection"
        title: qsTr("Account")
        accessory: SettingsButton {
            objectName: "openDashboardButton"
            text: qsTr("Open dashboard")
            symbol: "arrow.up.forward.app"
            onClicked: page.app.openDashboard()
        }
        SpecRow {
            label: qsTr("Signed in as")
            symbol: "person.crop.circle"
            value: page.app.session && page.app.session.email ? page.app.session.email : qsTr("Not signed in")
        }
        SpecRow {
            visible: !!page.app.enrollment
            label: qsTr("This device")
            symbol: "desktopcomputer"
            value: page.app.enrollment ? page.app.enrollment.name : ""
        }
    }

    TessalSection {
        objectName: "signOutSection"
        title: qsTr("Sign out")
        footer: qsTr("Removes this computer from your account, uninstalls its apps, releases its web addresses and deletes its data. You see the full list before anything happens. To stop hosting for a while, use Pause instead.")
        SettingsButton {
            objectName: "leaveAccountButton"
            text: qsTr("Sign out and remove this computer…")
            symbol: "rectangle.portrait.and.arrow.right"
            labelColor: Theme.danger
            enabled: !page.app.enrolling && !!page.app.enrollment
            onClicked: actions.requestLeaveAccount()
        }
    }
}
