import QtQuick
import Tessal.Kit

// The frame every set-up step draws itself in: the kit's scaffold with the
// step's dots (its index of 5; none for the last screen), the one AppState
// and the wizard's model. The wizard asks for the step's default action
// (defaultRequested) on Return and Enter.
OnboardingScaffold {
    id: frame

    // The one AppState and the wizard's SetupModel.
    property var app: null
    property var model: null
    // The step's raw value (SetupStep).
    property int stepIndex: 0
    signal defaultRequested()

    symbolTone: Theme.systemSecondary
    step: stepIndex < 5 ? ({ index: stepIndex, total: 5 }) : null

    // A step asks the wizard to go on only while it is the one on screen: a
    // step sliding out, or a second press that arrives after the first one
    // moved on, would otherwise make the wizard skip the next step's gate.
    function advanceFromHere() {
        if (frame.model && frame.model.step === frame.stepIndex) frame.model.advance()
    }
}
