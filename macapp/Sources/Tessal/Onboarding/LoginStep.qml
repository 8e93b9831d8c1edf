import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The third set-up step: the browser sign-in, its phase, and Cancel. It
// goes on when the state's status changes to signed in (not for the status
// it finds on appearing). A failed sign-in stays busy until Cancel.
StepScaffold {
    id: step

    readonly property var login: app ? app.browserLogin : null
    readonly property string phase: login ? login.phase : "idle"
    readonly property bool busy: phase !== "idle"

    stepIndex: 2
    symbol: "person.badge.key"
    title: qsTr("Sign in")
    subtitle: qsTr("We send you to the browser for a moment and pick you up again.")
    onDefaultRequested: { if (signInButton.enabled) step.app.startBrowserLogin() }

    Connections {
        target: step.app
        function onStatusChanged() {
            if (step.app.status === "signedIn") step.advanceFromHere()
        }
    }

    // Set while waiting where no browser could be opened: the page to open by hand.
    readonly property string byHand: phase === "waitingForBrowser" && login ? login.address : ""

    SetupNotice {
        objectName: "phaseNotice"
        visible: step.busy
        tone: step.phase === "failed" || step.byHand !== "" ? "bad" : "neutral"
        symbol: step.byHand !== "" ? "exclamationmark.triangle"
                : step.phase === "waitingForBrowser" ? "safari"
                : step.phase === "failed" ? "xmark.circle" : "arrow.triangle.2.circlepath"
        text: step.byHand !== "" ? step.login.message
              : step.phase === "waitingForBrowser" ? qsTr("Confirm in the browser that this computer may join.")
              : step.phase === "failed" ? step.login.message
              : qsTr("Setting up this computer.")
    }
    SelectableAddress {
        objectName: "signInAddress"
        visible: step.byHand !== ""
        text: step.byHand
    }

    footer: ColumnLayout {
        spacing: 6
        Layout.fillWidth: true
        ProgressButton {
            id: signInButton
            objectName: "signInButton"
            label: qsTr("Sign in with the browser")
            working: step.busy
            onClicked: step.app.startBrowserLogin()
        }
        TessalQuietButton {
            objectName: "cancelButton"
            visible: step.busy
            text: qsTr("Cancel")
            font: Theme.font(12, Font.Normal)
            Layout.alignment: Qt.AlignHCenter
            onClicked: step.app.cancelBrowserLogin()
        }
    }
}
