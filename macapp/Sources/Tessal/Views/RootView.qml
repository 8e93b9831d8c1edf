import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// The main window's content: "Loading …" while the stored session is being
// restored, then the sign-in state: the browser sign-in while signed out,
// the account and this computer's hosting once signed in. The set-up
// wizard and the window's pages take the place of the sign-in state as
// they come. The removal sheet shows over all of them.
Rectangle {
    id: root

    // The one AppState.
    property var app: null

    readonly property string status: app ? app.status : "unknown"
    readonly property var login: app ? app.browserLogin : null
    readonly property string phase: login ? login.phase : "idle"

    implicitWidth: 820
    implicitHeight: 640
    color: Theme.paper

    ColumnLayout {
        objectName: "loadingScreen"
        visible: root.status === "unknown"
        anchors.centerIn: parent
        spacing: 12
        BusyIndicator {
            running: parent.visible
            Layout.alignment: Qt.AlignHCenter
        }
        KitText {
            text: "Loading \u2026"
            color: Theme.systemSecondary
            Layout.alignment: Qt.AlignHCenter
        }
    }

    OnboardingScaffold {
        objectName: "signInScreen"
        visible: root.status === "signedOut"
        anchors.fill: parent
        // The screen appears after "Loading …": the button takes the keys,
        // unless a removal sheet over it has them (its sign-out shows this
        // screen, and Return belongs to the sheet's "Close").
        onVisibleChanged: if (visible && !(root.app && root.app.removalRequest)) signInButton.forceActiveFocus()
        symbol: "person.crop.circle"
        title: "Sign in to Tessal"
        subtitle: root.phase === "waitingForBrowser"
                  ? "Finish signing in in your browser. This window follows once you are done."
                  : root.phase === "exchanging"
                    ? "Signing in \u2026"
                    : "Tessal opens your browser to sign you in; your password never reaches this app."

        KitText {
            objectName: "signInError"
            visible: root.phase === "failed"
            text: root.login ? root.login.message : ""
            color: Theme.danger
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        TessalPrimaryButton {
            id: signInButton
            objectName: "signInButton"
            text: root.phase === "waitingForBrowser" ? "Open the Browser Again" : "Sign In with Browser"
            enabled: root.phase !== "exchanging" && root.app !== null
            Layout.fillWidth: true
            // The one thing to do here: Return or Space starts it.
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            onClicked: root.app.startBrowserLogin()
        }
    }

    OnboardingScaffold {
        objectName: "signedInScreen"
        visible: root.status === "signedIn"
        anchors.fill: parent
        symbol: "desktopcomputer"
        title: root.app && root.app.session && root.app.session.email
               ? "Signed in as " + root.app.session.email : "Signed in"
        subtitle: root.phase === "settingUp"
                  ? "Setting up this computer \u2026"
                  : root.app && root.app.enrollment
                    ? "This computer hosts as \u201c" + root.app.enrollment.name + "\u201d."
                    : "This computer is not set up for hosting yet."

        KitText {
            objectName: "hostingState"
            visible: root.app !== null && root.app.enrollment !== undefined && root.app.enrollment !== null
            text: root.app ? "Hosting: " + root.app.runState + (root.app.tunnelUp ? ", tunnel up" : ", tunnel down") : ""
            color: Theme.bodyText
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
        KitText {
            visible: root.phase === "failed" || (root.app !== null && root.app.enrollError !== undefined
                                                  && root.app.enrollError !== null)
            text: root.phase === "failed" ? root.login.message : (root.app && root.app.enrollError ? root.app.enrollError : "")
            color: Theme.danger
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }

    // The removal sheet over any screen while a removal is requested; a new
    // request (by its identity) gets a new sheet and procedure.
    Repeater {
        model: root.app && root.app.removalRequest ? [root.app.removalRequest.id] : []
        Item {
            required property string modelData  // the request's identity
            AccountRemovalSheet {
                objectName: "removalSheet"
                app: root.app // qmllint disable unqualified
            }
        }
    }
}
