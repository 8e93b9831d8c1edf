import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit

// The last set-up step: the account's key, to be compared with the
// dashboard and pinned. On appearing it fetches the key unless one is
// pending or pinned already; it goes on only through its own confirmation,
// once the key is pinned. Name and fingerprint come from the cloud: plain
// text.
StepScaffold {
    id: step

    readonly property var pending: app ? app.pendingUserKeyPin : null
    readonly property var pinError: app ? app.pinError : null
    // The mode chosen on this computer, else the account's.
    readonly property bool isEasy: app !== null && (app.uiModeOverride ?? app.accountUiMode) === "easy"

    stepIndex: 4
    symbol: "key.viewfinder"
    title: isEasy ? qsTr("Trust your device key") : qsTr("Trust your management key")
    subtitle: isEasy
              ? qsTr("Check that this code matches the one shown in your tessal dashboard, then confirm. It's how tessal makes sure only you can change this computer.")
              : qsTr("Compare this fingerprint with the one in your tessal dashboard, then confirm. This key signs every change to this computer \u2014 confirming it here is what blocks a tampered server.")
    onDefaultRequested: { if (confirmButton.enabled) step.model.confirmAccountKey() }

    Component.onCompleted: {
        if (app && model && !app.pendingUserKeyPin && app.userKeyPinned !== true) model.fetchAccountKey()
    }

    Rectangle {
        id: keyCard
        objectName: "keyCard"
        visible: step.pending !== null && step.pending !== undefined
        color: Theme.hairlineColor
        radius: 12
        Layout.fillWidth: true
        implicitHeight: keyLines.implicitHeight + 20
        ColumnLayout {
            id: keyLines
            anchors.fill: parent
            anchors.margins: 10
            spacing: 6
            KitText {
                text: step.pending && step.pending.name ? step.pending.name : qsTr("Default key")
                font: Theme.font(14, Font.Medium)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            TextEdit {
                objectName: "fingerprint"
                text: step.pending ? step.pending.fingerprint : ""
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                horizontalAlignment: TextEdit.AlignHCenter
                color: Theme.ink
                font.family: "monospace"
                font.pixelSize: 14
                Layout.fillWidth: true
            }
        }
    }
    TessalSecondaryButton {
        objectName: "compareButton"
        visible: keyCard.visible
        text: qsTr("Compare in tessal dashboard")
        compact: true
        Layout.alignment: Qt.AlignHCenter
        onClicked: step.app.openAccountKeysPage()
    }
    OpenByHandNotice {
        objectName: "unopenedPageNotice"
        visible: keyCard.visible && !!step.app && !!step.app.unopenedPage
        message: step.app && step.app.unopenedPage ? step.app.unopenedPage.message : ""
        address: step.app && step.app.unopenedPage ? step.app.unopenedPage.address : ""
        onDismissed: step.app.dismissUnopenedPage()
    }
    SetupNotice {
        id: errorNotice
        objectName: "errorNotice"
        // A fetch that failed, or a pin that could not be written (the key
        // stays on show for the next try).
        visible: step.pinError !== null && step.pinError !== undefined
        tone: "bad"
        symbol: "exclamationmark.triangle"
        text: step.pinError ? step.pinError : ""
    }
    TessalSecondaryButton {
        objectName: "retryButton"
        visible: errorNotice.visible && !keyCard.visible
        text: qsTr("Retry")
        compact: true
        Layout.alignment: Qt.AlignHCenter
        onClicked: step.model.fetchAccountKey()
    }
    BusyIndicator {
        objectName: "fetching"
        visible: !keyCard.visible && !errorNotice.visible
        running: visible
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 28
        Layout.preferredHeight: 28
        padding: 0
    }

    footer: TessalPrimaryButton {
        id: confirmButton
        objectName: "confirmButton"
        text: qsTr("Confirm & trust")
        fullWidth: true
        enabled: step.pending !== null && step.pending !== undefined
        onClicked: step.model.confirmAccountKey()
    }
}
