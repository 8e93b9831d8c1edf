import QtQuick
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// What needs the user above the apps: the expired session or a verdict
// that is not fine, the filling disk of the engine's data, an address
// pointing at nothing.
ColumnLayout {
    id: notices

    // The one AppState.
    property var app: null
    signal openWindow()

    readonly property var verdict: app ? app.hostingVerdict : undefined
    readonly property bool sessionExpired: app !== null && app.sessionExpired === true
    readonly property bool verdictCard: !sessionExpired && verdict !== undefined
                                        && (verdict.tone === "warning" || verdict.tone === "bad")
    readonly property bool brokenParts: app !== null && app.brokenParts !== undefined && app.brokenParts.length > 0
    readonly property string pressure: app ? app.storagePressure : "none"
    readonly property bool dangling: app !== null && app.danglingLocalPorts !== undefined
                                     && app.danglingLocalPorts.length > 0

    spacing: 18
    visible: sessionExpired || verdictCard || pressure === "high" || pressure === "critical" || dangling

    component ButtonRow: RowLayout {
        spacing: 8
        Layout.topMargin: 4
    }

    TintCard {
        objectName: "sessionCard"
        visible: notices.sessionExpired
        title: qsTr("Sign in again")
        CardText { text: notices.app ? notices.app.sessionExpiredText : "" }
        ButtonRow {
            TessalPrimaryButton {
                objectName: "sessionSignInButton"
                text: qsTr("Sign in with the browser")
                onClicked: notices.app.startBrowserLogin()
            }
        }
    }
    TintCard {
        objectName: "verdictCard"
        visible: notices.verdictCard
        title: notices.verdict !== undefined ? notices.verdict.title : ""
        CardText { text: notices.verdict !== undefined ? notices.verdict.detail : "" }
        // The command that helps, to copy into a terminal.
        CommandLine {
            objectName: "verdictCommand"
            text: notices.verdict !== undefined && notices.verdict.command !== undefined ? notices.verdict.command : ""
            font.pixelSize: 12
        }
        // Where what it does is kept, and the line for that file.
        CardText {
            visible: text !== ""
            text: notices.verdict !== undefined && notices.verdict.keepText !== undefined ? notices.verdict.keepText : ""
        }
        CommandLine {
            objectName: "verdictKeepLine"
            text: notices.verdict !== undefined && notices.verdict.keepLine !== undefined ? notices.verdict.keepLine : ""
            font.pixelSize: 12
        }
        ButtonRow {
            visible: notices.brokenParts
            TessalPrimaryButton {
                objectName: "fixButton"
                text: qsTr("Fix it")
                compact: true
                onClicked: notices.app.repairHosting()
            }
            TessalSecondaryButton {
                objectName: "detailsButton"
                text: qsTr("Details")
                compact: true
                onClicked: notices.openWindow()
            }
        }
    }
    TintCard {
        objectName: "storageCard"
        visible: notices.pressure === "high" || notices.pressure === "critical"
        title: notices.pressure === "critical" ? qsTr("Storage is almost full") : qsTr("Storage is filling up")
        // No button: the disk is the engine's own, nothing here can grow it.
        CardText {
            text: notices.app ? PopoverFormat.storageDetail(notices.app.storageFraction, notices.pressure === "critical") : ""
        }
    }
    TintCard {
        objectName: "danglingCard"
        visible: notices.dangling
        title: qsTr("A web address points at nothing")
        CardText { text: qsTr("Something you forwarded is not running on this computer, so that address answers with an error.") }
    }
}
