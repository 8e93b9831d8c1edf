import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The fourth set-up step: this computer made a device of the signed-in
// account. It goes on when this computer's device id changes to a value
// (not for the one it finds on appearing), while the enrolment finishes.
StepScaffold {
    id: step

    readonly property bool enrolling: app !== null && app.enrolling === true
    readonly property var enrollError: app ? app.enrollError : null
    // Data of an earlier set-up must go before this computer is enrolled.
    readonly property bool leftoversBlock: app !== null && app.leftoverDataBlocksSetup === true
    // The device id last seen; a change to a value moves the set-up on.
    property var seenDeviceId: null

    stepIndex: 3
    symbol: "plus.app"
    title: qsTr("Register this computer")
    subtitle: qsTr("Create this device in your tessal account and set up its secure WireGuard tunnel.")
    onDefaultRequested: {
        if (step.leftoversBlock) step.app.reviewLeftovers()
        else if (registerButton.enabled) step.model.registerComputer()
    }

    Component.onCompleted: seenDeviceId = deviceId()

    function deviceId() {
        return step.app && step.app.enrollment ? step.app.enrollment.deviceId : null
    }

    Connections {
        target: step.app
        function onEnrollmentChanged() {
            const now = step.deviceId()
            if (now === step.seenDeviceId) return
            step.seenDeviceId = now
            if (now) step.advanceFromHere()
        }
    }

    ColumnLayout {
        spacing: 6
        Layout.fillWidth: true
        SpecRow {
            label: qsTr("Device")
            value: step.model ? step.model.info.hostName : ""
            symbol: "desktopcomputer"
        }
        SpecRow {
            label: qsTr("Account")
            value: step.app && step.app.session && step.app.session.email ? step.app.session.email : "\u2014"
            symbol: "person"
        }
        SetupNotice {
            objectName: "leftoversNotice"
            visible: step.leftoversBlock
            tone: "warning"
            symbol: "exclamationmark.triangle"
            text: qsTr("An earlier setup left its data on this computer. It has to be deleted before this computer can be registered.")
            ackTitle: qsTr("Review and delete\u2026")
            ackAction: function() { step.app.reviewLeftovers() }
        }
        SetupNotice {
            objectName: "errorNotice"
            visible: step.enrollError !== null && step.enrollError !== undefined
            tone: "bad"
            symbol: "exclamationmark.triangle"
            text: step.enrollError ? step.enrollError : ""
        }
    }

    footer: ProgressButton {
        id: registerButton
        objectName: "registerButton"
        label: qsTr("Register this computer")
        working: step.enrolling
        enabled: !working && !step.leftoversBlock
        onClicked: step.model.registerComputer()
    }
}
