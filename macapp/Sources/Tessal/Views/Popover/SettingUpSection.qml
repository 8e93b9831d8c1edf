import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import Tessal.Kit

// Signed in, not yet set up: the four checkpoints and what blocks the
// set-up (old data, the helper not yet approved, a failed enrolment).
PopoverSection {
    id: section

    // The one AppState.
    property var app: null
    // The helper's registration, read at once and then followed while the
    // section is on screen.
    property var helper: null
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    headline: qsTr("Setting up this computer")

    function followHelper() {
        if (helper) helper.destroy()
        helper = app ? app.helperApproval() : null
        if (helper) helper.watching = onScreen
    }
    onAppChanged: followHelper()
    Component.onCompleted: followHelper()
    Component.onDestruction: if (helper) helper.destroy()
    onOnScreenChanged: if (helper) helper.watching = onScreen

    ColumnLayout {
        spacing: 8
        Checkpoint {
            objectName: "signedInCheckpoint"
            done: section.app !== null && section.app.status === "signedIn"
            label: qsTr("Signed in")
        }
        Checkpoint {
            objectName: "enrolledCheckpoint"
            done: section.app !== null && section.app.enrollment !== undefined
            label: qsTr("Added as a device")
        }
        Checkpoint {
            objectName: "tunnelCheckpoint"
            done: section.app !== null && section.app.tunnelConnected
            // Until then, why not: waiting for the server, no answer, or
            // another user's hosting holds the tunnel.
            label: section.app !== null && !section.app.tunnelConnected && section.app.tunnelNote !== ""
                   ? section.app.tunnelNote : qsTr("Connected to the Tessal network")
        }
        Checkpoint {
            objectName: "readyCheckpoint"
            done: section.app !== null && section.app.isHostingFullyUp
            label: qsTr("Ready to run apps")
        }
    }

    TintCard {
        objectName: "leftoversCard"
        visible: section.app !== null && section.app.leftoverDataBlocksSetup === true
        title: qsTr("Old data is still on this computer")
        CardText { text: qsTr("An earlier setup left its data here. It has to be deleted before this computer can be set up.") }
        TessalSecondaryButton {
            objectName: "reviewLeftoversButton"
            text: qsTr("Review and delete\u2026")
            compact: true
            Layout.topMargin: 4
            onClicked: section.app.reviewLeftovers()
        }
    }
    TintCard {
        objectName: "helperCard"
        visible: section.helper !== null && !section.helper.enabled
        title: qsTr("Install Tessal's tunnel helper")
        CardText { text: qsTr("This computer asks once, for an administrator\u2019s password. Without it this computer cannot serve anything.") }
        CardText {
            visible: text !== ""
            text: section.helper ? section.helper.error : ""
            color: Theme.danger
        }
        CommandLine {
            objectName: "helperCommand"
            text: section.helper ? section.helper.command : ""
            font.pixelSize: 12
        }
        TessalSecondaryButton {
            objectName: "approveHelperButton"
            text: qsTr("Approve the helper\u2026")
            enabled: section.helper !== null && !section.helper.busy
            Layout.topMargin: 4
            onClicked: section.helper.approve()
        }
    }
    TintCard {
        objectName: "enrollErrorCard"
        visible: section.app !== null && section.app.enrollError !== undefined
        title: qsTr("Setup stopped")
        CardText { text: section.app && section.app.enrollError !== undefined ? section.app.enrollError : "" }
    }
}
