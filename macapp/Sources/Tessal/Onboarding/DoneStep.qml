import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The set-up's final screen; "Get started" leaves the wizard through the
// presenter's action (finished), once per press.
StepScaffold {
    id: step

    signal finished()

    readonly property var enrollment: app ? app.enrollment : null

    stepIndex: 5
    symbol: "checkmark.seal.fill"
    symbolTone: Theme.systemGreen
    title: qsTr("You're all set")
    subtitle: qsTr("This computer is now a tessal device. Install templates and bind domains from the tessal dashboard.")
    onDefaultRequested: { step.finished() }

    ColumnLayout {
        spacing: 6
        Layout.fillWidth: true
        SpecRow {
            visible: step.enrollment !== null && step.enrollment !== undefined
            label: qsTr("Device")
            value: step.enrollment ? step.enrollment.name : ""
            symbol: "desktopcomputer"
        }
        SpecRow {
            label: qsTr("Status")
            value: qsTr("Ready")
            symbol: "checkmark.circle"
        }
    }

    footer: TessalPrimaryButton {
        objectName: "getStartedButton"
        text: qsTr("Get started")
        fullWidth: true
        onClicked: step.finished()
    }
}
