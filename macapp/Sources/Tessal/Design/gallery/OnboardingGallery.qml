import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The onboarding frame in an 820 px wide window.
Rectangle {
    width: 820
    height: 760
    color: Theme.paper

    OnboardingScaffold {
        objectName: "scaffold"
        anchors.fill: parent
        symbol: "lock.shield"
        symbolTone: Theme.systemBlue
        title: "Approve the helper"
        subtitle: "Tessal needs a small helper to run the tunnel. ".repeat(4)
        step: ({ index: 2, total: 6 })

        SpecRow { label: "Helper"; value: "tessal-helper" }

        footer: TessalPrimaryButton {
            objectName: "footerButton"
            text: "Continue"
            fullWidth: true
        }
    }
}
