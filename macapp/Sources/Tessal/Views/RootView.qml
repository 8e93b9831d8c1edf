import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Tessal.Kit
import Tessal.Onboarding
import Tessal.Views

// The main window's content: "Loading …" while the stored session is being
// restored, the first-run set-up, or the window shell once this computer is
// set up and signed in. The removal sheet shows over all of them.
Rectangle {
    id: root

    // The one AppState.
    property var app: null

    readonly property string status: app ? app.status : "unknown"
    readonly property bool setUp: app ? app.isSetUp === true : false
    readonly property var login: app ? app.browserLogin : null
    // The sign-in's phase and message: a change of either is a change.
    readonly property string loginKey: login ? login.phase + "\n" + login.message : ""
    // "loading", "onboarding" or "ready".
    property string route: "loading"
    // The window's title: the page on show once ready.
    readonly property string windowTitle: route === "ready" && app ? WindowNavigation.title(app.windowSelection) : "Tessal"

    // The routing rule, first match wins. Once the set-up shows it is left
    // only for ready (or by its own finish), never back to loading.
    function recompute() {
        if (!app) return
        if (setUp && status === "signedIn") route = "ready"
        else if (route === "onboarding") return
        else if (status === "unknown") route = "loading"
        else route = "onboarding"
    }
    onAppChanged: recompute()
    onStatusChanged: recompute()
    onSetUpChanged: recompute()
    onLoginKeyChanged: recompute()
    Component.onCompleted: recompute()

    implicitWidth: 820
    implicitHeight: 640
    color: Theme.paper

    readonly property Item overlay: T.Overlay.overlay
    // Hosted in the main window's widget, the window's overlay (where the
    // sheet and its shade live) keeps no size of its own: it takes the
    // content's, or the sheet sits in a corner over controls left live.
    Binding {
        target: root.overlay
        property: "width"
        value: root.width
        when: root.overlay !== null
    }
    Binding {
        target: root.overlay
        property: "height"
        value: root.height
        when: root.overlay !== null
    }

    ColumnLayout {
        objectName: "loadingScreen"
        visible: root.route === "loading"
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
        active: root.route === "onboarding"
        // Under a removal sheet the set-up waits unseen: its "Continue"
        // showed below the sheet's buttons as if it were one of them.
        visible: !(root.app && root.app.removalRequest)
        anchors.fill: parent
        focus: true
        sourceComponent: OnboardingView {
            focus: true
            app: root.app // qmllint disable unqualified
            // "Get started": taken as it comes, without the rule.
            onFinished: root.route = "ready" // qmllint disable unqualified
        }
        // It appears after "Loading …": Return reaches its steps, unless a
        // removal sheet over it has the keys (the removal's sign-out shows
        // the set-up, and Return belongs to the sheet's "Close").
        onLoaded: if (!(root.app && root.app.removalRequest)) forceActiveFocus()
    }

    // The window shell, built when the route is ready.
    Loader {
        id: shell
        objectName: "readyScreen"
        active: root.route === "ready"
        anchors.fill: parent
        sourceComponent: WindowShell {
            app: root.app // qmllint disable unqualified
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
