import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// The second set-up step: the root helper that runs the tunnel. Its status
// is read at once and every 1.5 s while the step is shown; registering it
// and an administrator's approval wait for a password in the installer, so
// they run off the main thread (HelperApproval) while the window goes on.
StepScaffold {
    id: step

    // This step's own follower of the registration.
    property var approval: app ? app.helperApproval() : null
    readonly property string status: approval ? approval.status : "notRegistered"
    readonly property bool helperEnabled: status === "enabled"
    readonly property bool requiresApproval: status === "requiresApproval"
    readonly property bool busy: approval !== null && approval.busy
    // As root the installer runs at once: no password to prepare for.
    readonly property bool asRoot: approval !== null && approval.asRoot

    stepIndex: 1
    symbol: "lock.shield"
    title: qsTr("Grant secure access")
    subtitle: qsTr("tessal installs a small privileged helper that runs the encrypted tunnel making your apps reachable from the internet.")
    onDefaultRequested: { if (continueButton.enabled) step.advanceFromHere() }

    onApprovalChanged: if (approval) approval.watching = true
    Component.onDestruction: if (approval) approval.watching = false

    SpecRow {
        label: qsTr("Helper")
        value: step.helperEnabled ? qsTr("Active") : (step.approval ? step.approval.statusText : "")
        symbol: "gearshape.2"
    }
    // One notice at a time: a failure's, else the state's.
    readonly property bool failed: approval !== null && approval.error !== "" && !helperEnabled
    SetupNotice {
        objectName: "stateNotice"
        visible: !step.failed
        tone: step.helperEnabled ? "good" : step.requiresApproval ? "warning" : "neutral"
        symbol: step.helperEnabled ? "checkmark.seal" : step.requiresApproval ? "hand.raised" : "info.circle"
        text: step.helperEnabled ? qsTr("Access granted \u2014 you're all set.") : ""
        markup: step.helperEnabled || !step.model ? ""
                : step.requiresApproval
                  ? (step.asRoot
                     ? step.model.boldMarkup(qsTr("Almost there: the helper is installed, but not yet for this user. Press Grant access to turn **Tessal** on for this user right away, with no password as root \u2014 this screen updates by itself."))
                     : step.model.boldMarkup(qsTr("Almost there: the helper is installed, but not yet for this user. Press Grant access and let an administrator turn **Tessal** on for this user with their password \u2014 this screen updates by itself.")))
                  : step.asRoot
                    ? step.model.boldMarkup(qsTr("When you click Grant access, tessal installs its helper right away: as root, no password is asked."))
                    : step.model.boldMarkup(qsTr("When you click Grant access, your computer asks for an administrator's password to allow tessal. **This is normal \u2014 please allow it.** If you miss the prompt, you can click Grant access again anytime."))
    }
    SetupNotice {
        objectName: "errorNotice"
        visible: step.failed
        tone: "bad"
        symbol: "exclamationmark.triangle"
        text: step.approval ? step.approval.error : ""
        command: step.approval ? step.approval.command : ""
    }
    RowLayout {
        spacing: 10
        Layout.alignment: Qt.AlignHCenter
        // One button in every state: an administrator's approval (the Mac's
        // Login Items settings) runs the same installer here.
        TessalSecondaryButton {
            objectName: "grantButton"
            text: qsTr("Grant access")
            compact: true
            enabled: !step.helperEnabled && !step.busy
            onClicked: step.approval.grant()
        }
        BusyIndicator {
            objectName: "registering"
            visible: step.busy
            running: step.busy
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            padding: 0
        }
    }

    footer: TessalPrimaryButton {
        id: continueButton
        objectName: "continueButton"
        text: qsTr("Continue")
        fullWidth: true
        enabled: step.helperEnabled
        onClicked: step.advanceFromHere()
    }
}
