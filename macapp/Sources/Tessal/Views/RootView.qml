import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Onboarding

// The main window's content: "Loading …" while the stored session is being
// restored, then the first-run set-up until this computer is set up and
// signed in, then the account and this computer's hosting. The window's pages take the place of that last screen
// as they come. The removal sheet shows over all of them.
Rectangle {
    id: root

    // The one AppState.
    property var app: null

    readonly property string status: app ? app.status : "unknown"
    readonly property var login: app ? app.browserLogin : null
    readonly property string phase: login ? login.phase : "idle"
    // "loading", "onboarding" or "signedIn". Set up and signed in, the
    // set-up is left at once: its last screen is not waited for.
    readonly property string screen: status === "unknown" ? "loading"
                                     : status === "signedIn" && app.isSetUp ? "signedIn" : "onboarding"

    implicitWidth: 820
    implicitHeight: 640
    color: Theme.paper

    ColumnLayout {
        objectName: "loadingScreen"
        visible: root.screen === "loading"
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

    // The set-up while this computer is not set up and signed in; a new
    // wizard (and model) each time it shows.
    Loader {
        id: onboarding
        objectName: "onboardingScreen"
        active: root.screen === "onboarding"
        anchors.fill: parent
        focus: true
        sourceComponent: OnboardingView {
            focus: true
            app: root.app // qmllint disable unqualified
        }
        // It appears after "Loading …": Return reaches its steps, unless a
        // removal sheet over it has the keys (the removal's sign-out shows
        // the set-up, and Return belongs to the sheet's "Close").
        onLoaded: if (!(root.app && root.app.removalRequest)) forceActiveFocus()
    }

    OnboardingScaffold {
        objectName: "signedInScreen"
        visible: root.screen === "signedIn"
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
