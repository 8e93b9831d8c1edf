import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// Settings › Diagnostics: the logs as a zip on the Desktop for support.
ColumnLayout {
    id: page

    property var app: null

    spacing: 16

    LogExport {
        id: exporter
        app: page.app
    }

    TessalSection {
        objectName: "logsSection"
        title: qsTr("Logs")
        footer: qsTr("Saves the logs of the app, the agent and Tessal's Docker relay as a zip on your Desktop; Docker Engine's own log is not in it. Send it to us if something is not working.")
        RowLayout {
            spacing: 10
            SettingsButton {
                objectName: "exportLogsButton"
                text: qsTr("Export logs")
                symbol: "square.and.arrow.up"
                enabled: !exporter.busy
                onClicked: exporter.start()
            }
            KitText {
                objectName: "savedToDesktop"
                visible: exporter.saved
                text: qsTr("Saved to Desktop")
                font: Theme.font(12, Font.Normal)
                color: Theme.muted
            }
        }
    }
}
