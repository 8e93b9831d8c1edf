import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The first set-up step: the facts of this computer, the red notice of one
// that cannot run the system, the red notice of a Docker Engine this user
// cannot use (with the command that helps, and "Check again"), and the two
// warnings (a laptop, little
// memory) to be acknowledged once per user before going on.
StepScaffold {
    id: step

    readonly property var check: model ? model.systemCheck : null
    readonly property var notices: check ? check.notices : []

    stepIndex: 0
    symbol: "desktopcomputer"
    title: qsTr("Set up this computer for tessal")
    subtitle: qsTr("tessal runs your self-hosted apps on this computer. Let's make sure it's a good fit.")
    // Return acknowledges the first open warning, then goes on.
    onDefaultRequested: {
        const open = step.notices.find(notice => notice.ackTitle !== "")
        if (open) step.check.acknowledge(open.id)
        else if (continueButton.enabled) step.advanceFromHere()
    }

    ColumnLayout {
        objectName: "facts"
        spacing: 6
        Layout.fillWidth: true
        Layout.bottomMargin: 6
        Repeater {
            model: step.check ? step.check.rows : []
            SpecRow {
                required property var modelData
                label: modelData.label
                value: modelData.value
                symbol: modelData.symbol
            }
        }
    }
    Repeater {
        model: step.notices
        SetupNotice {
            required property var modelData
            objectName: "notice-" + modelData.id
            tone: modelData.tone
            symbol: modelData.symbol
            text: modelData.text
            command: modelData.command
            ackTitle: modelData.ackTitle
            ackAction: modelData.ackTitle !== "" ? function() { step.check.acknowledge(modelData.id) } : null
        }
    }

    footer: TessalPrimaryButton {
        id: continueButton
        objectName: "continueButton"
        text: qsTr("Continue")
        fullWidth: true
        enabled: step.check !== null && step.check.canContinue
        onClicked: step.advanceFromHere()
    }
}
