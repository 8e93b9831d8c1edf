import QtQuick
import QtQuick.Controls.Basic
import Tessal.Kit
import Tessal.Onboarding

// The first-run set-up as the main window shows it: one SetupModel for this
// showing, and the view of its step, a new step sliding in from the
// trailing edge while the old one slides out to the leading edge (one
// transition however many steps a move jumps over). Return runs the step's
// default action. `finished` is the final step's "Get started".
FocusScope {
    id: view

    // The one AppState.
    property var app: null
    // Made once, when the state is first given.
    property var model: null

    signal finished()

    implicitWidth: 820
    implicitHeight: 640

    Component.onCompleted: start()
    onAppChanged: start()

    function start() {
        if (view.model !== null || !view.app) return
        view.model = SetupModels.make(view.app, view)
        stack.replace(null, stepView(view.model.step), { app: view.app, model: view.model }, StackView.Immediate)
    }
    function stepView(raw) {
        return [systemCheck, helper, login, registration, trustKey, done][raw]
    }

    Connections {
        target: view.model
        function onStepChanged() {
            stack.replace(null, view.stepView(view.model.step), { app: view.app, model: view.model })
        }
    }

    Keys.onReturnPressed: (stack.currentItem as StepScaffold).defaultRequested()
    Keys.onEnterPressed: (stack.currentItem as StepScaffold).defaultRequested()

    Rectangle {
        anchors.fill: parent
        color: Theme.paper
    }

    StackView {
        id: stack
        objectName: "steps"
        anchors.fill: parent
        focus: true

        // About 0.28 s, easing out without overshoot, as a critically damped
        // spring does.
        replaceEnter: Transition {
            ParallelAnimation {
                NumberAnimation { property: "x"; from: stack.width; to: 0; duration: 280; easing.type: Easing.OutCubic }
                NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 280; easing.type: Easing.OutCubic }
            }
        }
        replaceExit: Transition {
            ParallelAnimation {
                NumberAnimation { property: "x"; from: 0; to: -stack.width; duration: 280; easing.type: Easing.OutCubic }
                NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 280; easing.type: Easing.OutCubic }
            }
        }
    }

    Component { id: systemCheck; SystemCheckStep { objectName: "systemCheckStep" } }
    Component { id: helper; HelperStep { objectName: "helperStep" } }
    Component { id: login; LoginStep { objectName: "loginStep" } }
    Component { id: registration; RegisterStep { objectName: "registerStep" } }
    Component { id: trustKey; TrustKeyStep { objectName: "trustKeyStep" } }
    Component { id: done; DoneStep { objectName: "doneStep"; onFinished: view.finished() } } // qmllint disable unqualified
}
