import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// Before the sign-in: the pitch and the browser sign-in by its phase.
PopoverSection {
    id: section

    // The one AppState.
    property var app: null
    readonly property string phase: app && app.browserLogin ? app.browserLogin.phase : "idle"
    // Set while waiting where no browser could be opened: the page to open by hand.
    readonly property string byHand: phase === "waitingForBrowser" ? app.browserLogin.address : ""

    headline: qsTr("Run your own apps on this computer.")

    TessalPrimaryButton {
        objectName: "signInButton"
        visible: section.phase === "idle" || section.phase === "settingUp"
        text: qsTr("Sign in with the browser")
        fullWidth: true
        onClicked: section.app.startBrowserLogin()
    }
    TintCard {
        visible: section.phase === "waitingForBrowser"
        tint: Theme.coolGrey
        title: qsTr("Waiting for the browser")
        CardText {
            text: section.byHand !== "" ? section.app.browserLogin.message
                                        : qsTr("Press connect in the browser. We take it from there.")
        }
        SelectableAddress {
            objectName: "signInAddress"
            visible: section.byHand !== ""
            text: section.byHand
        }
        TessalSecondaryButton {
            objectName: "cancelSignInButton"
            text: qsTr("Cancel")
            fullWidth: true
            Layout.topMargin: 4
            onClicked: section.app.cancelBrowserLogin()
        }
    }
    TintCard {
        visible: section.phase === "exchanging"
        tint: Theme.coolGrey
        title: qsTr("Signing you in")
    }
    TintCard {
        visible: section.phase === "failed"
        tint: Theme.mist
        title: qsTr("That did not work")
        CardText { text: section.app && section.app.browserLogin ? section.app.browserLogin.message : "" }
        TessalPrimaryButton {
            objectName: "retrySignInButton"
            text: qsTr("Try again")
            fullWidth: true
            Layout.topMargin: 4
            onClicked: section.app.startBrowserLogin()
        }
    }
}
