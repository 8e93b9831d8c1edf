import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// One settings page of the main window, picked by `page` ("general",
// "hosting", "account", "updates" or "diagnostics"). The page and its view
// state are made with this view, so leaving the page drops them.
TessalPage {
    id: view

    property var app: null
    property string page: ""

    Loader {
        objectName: "settingsPage"
        active: view.app !== null
        Layout.fillWidth: true
        sourceComponent: ({
                hosting: hostingPage,
                account: accountPage,
                updates: updatesPage,
                general: generalPage,
                diagnostics: diagnosticsPage
            })[view.page] ?? null
    }

    // Qt 6.4's linter does not see this file's ids from inside a component.
    // qmllint disable unqualified
    Component {
        id: hostingPage
        HostingSettingsPage {
            app: view.app
        }
    }
    Component {
        id: accountPage
        AccountSettingsPage {
            app: view.app
        }
    }
    Component {
        id: updatesPage
        UpdatesSettingsPage {
            app: view.app
        }
    }
    Component {
        id: generalPage
        GeneralSettingsPage {
            app: view.app
        }
    }
    Component {
        id: diagnosticsPage
        DiagnosticsSettingsPage {
            app: view.app
        }
    }
    // qmllint enable unqualified
}
