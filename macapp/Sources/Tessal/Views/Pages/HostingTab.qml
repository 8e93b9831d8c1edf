import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The apps page: this computer's apps (once it is set up) and the way to
// the web app to install more or to manage it in the dashboard.
TessalPage {
    id: page

    // The one AppState.
    property var app: null

    readonly property bool enrolled: app !== null && app.enrollment !== null && app.enrollment !== undefined

    HostingOverviewCard {
        visible: page.enrolled
        app: page.app
    }
    TessalSection {
        objectName: "notSetUp"
        visible: !page.enrolled
        KitText {
            text: qsTr("Set up this computer to install apps.")
            color: Theme.muted
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
    TessalSection {
        title: qsTr("Install and manage")
        footer: qsTr("Installing apps and binding addresses happens in the dashboard for now.")
        RowLayout {
            spacing: 10
            TessalPrimaryButton {
                objectName: "installApp"
                compact: true
                text: qsTr("Install an app")
                onClicked: page.app.openStore()
            }
            TessalSecondaryButton {
                objectName: "openInDashboard"
                compact: true
                text: qsTr("Open in dashboard")
                onClicked: page.app.openDashboardDevicePage()
            }
        }
    }
}
