import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Tessal.Kit

// The modal sheet that confirms a removal of this computer and follows it
// to its end: one content per phase of its procedure and a bar of buttons
// for that phase. It opens itself; every way of closing it ends in
// closed(), after which the presenter empties the request. Names, addresses
// and messages come from state: plain text (KitText, read-only TextEdit).
Popup {
    id: sheet

    // The one AppState.
    property var app: null
    // The procedure, made once for this sheet's request as it opens.
    property var flow: null
    // A confirmation started here is under way.
    property bool working: false

    readonly property string mode: flow ? flow.mode : "leaveAccount"
    readonly property string phase: flow ? flow.phase : "confirm"
    readonly property bool clearing: mode === "clearLeftovers"
    readonly property bool pastPoint: flow ? flow.pastPointOfNoReturn : false
    readonly property bool locked: phase === "running" || pastPoint

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    padding: 0
    width: 520
    height: Math.max(360, Math.min(620, frame.implicitHeight))
    font: Theme.font(14, Font.Normal)
    closePolicy: locked ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: Rectangle {
        color: Theme.paper
        radius: 10
    }
    // Its own shade, not the style's: the style's follows the desktop's
    // palette, which in the main window's widget can leave none.
    T.Overlay.modal: Rectangle {
        objectName: "removalShade"
        color: Qt.rgba(Theme.ink.r, Theme.ink.g, Theme.ink.b, 0.45)
    }

    Component.onCompleted: {
        flow = app ? app.removalProcedure() : null
        openWhenShown()
    }
    // Made before the window is up (a removal pending at launch), the sheet
    // opens once it has the window's overlay and that has its size, or it
    // would sit unplaced with no shade behind it.
    onParentChanged: openWhenShown()
    Connections {
        target: sheet.parent
        function onWidthChanged() { sheet.openWhenShown() }
    }
    function openWhenShown() {
        if (parent && parent === T.Overlay.overlay && parent.width > 0 && !opened) open()
    }
    onClosed: {
        if (flow) flow.cancel()
        if (app) app.clearRemovalRequest()
    }

    // A pressed button keeps the focus, and the buttons change with the
    // phase: Return must reach the new default button.
    onPhaseChanged: frame.forceActiveFocus()

    Connections {
        target: sheet.flow
        function onConfirmationEnded() { sheet.working = false }
    }

    function confirm() {
        if (working) return
        working = true
        flow.startConfirmation()
    }

    function finish() {
        const clearing = sheet.clearing
        const app = sheet.app
        sheet.close()
        if (clearing) app.leftoverCleanupFinished()
        else app.closeToMenuBar()
    }

    component Title: KitText {
        font: Theme.font(22, Font.Medium)
        color: Theme.ink
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    component Explanation: KitText {
        color: Theme.bodyText
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    component Note: KitText {
        font: Theme.font(12, Font.Normal)
        color: Theme.muted
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    component Copyable: TextEdit {
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: Theme.ink
        font: Theme.font(14, Font.Normal)
        Layout.fillWidth: true
    }
    component Listing: ColumnLayout {
        id: listing
        property string title
        property var items: []
        property string emptyText
        spacing: 6
        Layout.fillWidth: true
        Layout.topMargin: 4
        KitText {
            text: listing.title.toUpperCase()
            font: Theme.font(12, Font.DemiBold, 0.96)
            color: Theme.muted
        }
        KitText {
            visible: listing.items.length === 0
            text: listing.emptyText
            color: Theme.muted
        }
        ColumnLayout {
            visible: listing.items.length > 0
            spacing: 3
            Layout.fillWidth: true
            Repeater {
                model: listing.items
                RowLayout {
                    id: item
                    required property var modelData
                    spacing: 6
                    Layout.fillWidth: true
                    SymbolIcon {
                        name: "minus.circle"
                        color: Theme.ink
                        size: 14
                    }
                    Copyable { text: item.modelData }
                }
            }
        }
    }
    // A failed step is marked by its icon: its message, and the command
    // that helps, stand once above the list, under the failure's title.
    component StepList: ColumnLayout {
        id: stepList
        // The sheet's procedure.
        property var flow: null
        spacing: 8
        Layout.fillWidth: true
        Repeater {
            model: stepList.flow ? stepList.flow.stepRows : []
            RowLayout {
                id: row
                required property var modelData
                objectName: "step" + row.modelData.step
                spacing: 10
                Layout.fillWidth: true
                Item {
                    implicitWidth: 16
                    implicitHeight: 16
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 1
                    BusyIndicator {
                        visible: row.modelData.state === "running"
                        running: visible
                        anchors.fill: parent
                        padding: 0
                    }
                    SymbolIcon {
                        visible: row.modelData.state !== "running"
                        anchors.centerIn: parent
                        size: 14
                        name: ({pending: "circle", done: "checkmark.circle.fill", skipped: "minus.circle",
                                failed: "exclamationmark.circle.fill"})[row.modelData.state] || "circle"
                        color: row.modelData.state === "done" ? Theme.success
                             : row.modelData.state === "failed" ? Theme.danger : Theme.decorative
                    }
                }
                ColumnLayout {
                    spacing: 1
                    Layout.fillWidth: true
                    KitText {
                        text: row.modelData.title
                        color: row.modelData.state === "pending" ? Theme.muted : Theme.ink
                        Layout.fillWidth: true
                    }
                    KitText {
                        visible: row.modelData.state === "running" && stepList.flow.detail !== ""
                        text: stepList.flow.detail // qmllint disable unqualified
                        font: Theme.font(12, Font.Normal)
                        color: Theme.muted
                        Layout.fillWidth: true
                    }
                }
            }
        }
    }
    component BarButton: Button {
        id: control
        property bool destructive: false
        property bool isDefault: false
        implicitHeight: 30
        font: Theme.font(13, isDefault ? Font.DemiBold : Font.Normal)
        contentItem: KitText {
            text: control.text
            font: control.font
            color: !control.enabled ? Theme.decorative
                 : control.destructive ? Theme.danger
                 : control.isDefault ? Theme.paper : Theme.ink
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 6
            color: control.isDefault ? (control.destructive ? Theme.danger : Theme.ink) : Theme.paper
            border.width: control.isDefault ? 0 : 1
            border.color: Theme.hairlineColor
        }
    }

    ColumnLayout {
        id: frame
        anchors.fill: parent
        spacing: 0
        focus: true
        // The default button answers Return, the closing one Escape (the
        // Popup's own Escape, which the lock turns off while running).
        Keys.onReturnPressed: if (defaultButton.visible && defaultButton.enabled) defaultButton.clicked()
        Keys.onEnterPressed: if (defaultButton.visible && defaultButton.enabled) defaultButton.clicked()

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            implicitHeight: content.implicitHeight + 48
            contentWidth: availableWidth
            ScrollBar.vertical.policy: ScrollBar.AsNeeded

            ColumnLayout {
                id: content
                x: 24
                y: 24
                width: scroll.availableWidth - 48
                spacing: 16

                // confirm
                ColumnLayout {
                    objectName: "confirmView"
                    visible: sheet.phase === "confirm"
                    spacing: 16
                    Layout.fillWidth: true
                    Title {
                        text: sheet.clearing ? qsTr("Data from an earlier setup") : qsTr("Sign out and remove this computer")
                    }
                    Explanation {
                        text: sheet.clearing
                              ? qsTr("This computer still holds data from an earlier Tessal setup, possibly from another account. It has to be deleted before this computer can be set up again.")
                              : qsTr("This removes this computer from your Tessal account and deletes everything it hosts. It cannot be undone.")
                    }
                    Listing {
                        objectName: "appsListing"
                        visible: !sheet.clearing
                        title: qsTr("Apps that will be uninstalled, with all their data")
                        items: sheet.flow ? sheet.flow.apps : []
                        emptyText: qsTr("No apps installed.")
                    }
                    Listing {
                        objectName: "addressesListing"
                        visible: !sheet.clearing
                        title: qsTr("Web addresses that will stop working")
                        items: sheet.flow ? sheet.flow.addresses : []
                        emptyText: qsTr("No web addresses.")
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                        KitText { text: qsTr("Data deleted from this computer") }
                        Item { Layout.fillWidth: true }
                        TabularDigits {
                            objectName: "dataSize"
                            text: sheet.flow ? sheet.flow.dataSize : "\u2013"
                            color: Theme.ink
                        }
                    }
                    RowLayout {
                        spacing: 8
                        Layout.fillWidth: true
                        SymbolIcon {
                            name: "exclamationmark.triangle"
                            color: Theme.danger
                            size: 14
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 2
                        }
                        KitText {
                            text: qsTr("Nothing is backed up. Save anything you want to keep before you continue.")
                            color: Theme.danger
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                    KitText {
                        objectName: "authProblem"
                        visible: text !== ""
                        text: sheet.flow ? sheet.flow.authProblem : ""
                        color: Theme.danger
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        objectName: "pauseRow"
                        visible: sheet.mode === "leaveAccount"
                        spacing: 4
                        KitText {
                            text: qsTr("Only want to stop hosting for a while?")
                            font: Theme.font(12, Font.Normal)
                            color: Theme.muted
                        }
                        KitText {
                            objectName: "pauseInstead"
                            text: qsTr("Pause instead")
                            font: Theme.font(12, Font.Normal)
                            color: Theme.ink
                            // Link-styled: the underline marks it as the one to click.
                            Rectangle {
                                width: parent.width
                                height: 1
                                y: parent.baselineOffset + 2
                                color: Theme.ink
                            }
                            MouseArea {
                                anchors.fill: parent
                                cursorShape: Qt.PointingHandCursor
                                onClicked: {
                                    if (sheet.app.runState !== "paused") sheet.app.togglePause()
                                    sheet.close()
                                }
                            }
                        }
                    }
                }

                // offlineChoice
                ColumnLayout {
                    objectName: "offlineView"
                    visible: sheet.phase === "offlineChoice"
                    spacing: 12
                    Layout.fillWidth: true
                    Title { text: qsTr("Tessal is not reachable") }
                    Explanation {
                        text: qsTr("Nothing has changed yet. Try again, or remove Tessal from this computer only. This computer then stays listed in your account, with its apps and web addresses, until you delete it in the dashboard.")
                    }
                }

                // running
                ColumnLayout {
                    objectName: "progressView"
                    visible: sheet.phase === "running"
                    spacing: 14
                    Layout.fillWidth: true
                    Title { text: sheet.clearing ? qsTr("Deleting old data") : qsTr("Removing this computer") }
                    ProgressBar {
                        objectName: "progressBar"
                        from: 0
                        to: 1
                        value: sheet.flow ? sheet.flow.progress : 0
                        Layout.fillWidth: true
                        background: Rectangle {
                            implicitHeight: 6
                            radius: 3
                            color: Theme.hairlineColor
                        }
                        contentItem: Item {
                            Rectangle {
                                width: parent.width * (sheet.flow ? sheet.flow.progress : 0)
                                height: parent.height
                                radius: 3
                                color: Theme.ink
                            }
                        }
                    }
                    StepList { flow: sheet.flow }
                    Note {
                        visible: sheet.pastPoint && sheet.mode === "leaveAccount"
                        text: qsTr("This computer is already removed from your account. Finishing the cleanup.")
                    }
                }

                // finished
                ColumnLayout {
                    objectName: "finishedView"
                    visible: sheet.phase === "finished"
                    spacing: 12
                    Layout.fillWidth: true
                    Title { text: sheet.clearing ? qsTr("Old data deleted") : qsTr("This computer is signed out and clean") }
                    Explanation {
                        text: sheet.clearing ? qsTr("This computer is clean. Setup continues now.")
                            : sheet.mode === "leaveAccountOffline"
                              ? qsTr("Its apps and data are gone from this computer. Delete it in the dashboard to release its web addresses.")
                              : qsTr("Its apps, web addresses and data are gone. To set it up again, sign in to Tessal.")
                    }
                    StepList { flow: sheet.flow }
                }

                // failed
                ColumnLayout {
                    objectName: "failedView"
                    visible: sheet.phase === "failed"
                    spacing: 12
                    Layout.fillWidth: true
                    Title { text: qsTr("That stopped part way") }
                    Explanation { text: sheet.flow ? sheet.flow.phaseMessage : "" }
                    CommandLine {
                        objectName: "phaseCommand"
                        text: sheet.flow ? sheet.flow.phaseCommand : ""
                    }
                    Note {
                        text: sheet.pastPoint ? qsTr("Try again to finish. Steps that are done will not run twice.")
                                              : qsTr("Nothing has been removed yet.")
                    }
                    StepList { flow: sheet.flow }
                }
            }
        }

        Rectangle {
            color: Theme.hairlineColor
            implicitHeight: 1
            Layout.fillWidth: true
        }

        RowLayout {
            objectName: "buttonBar"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.topMargin: 14
            Layout.bottomMargin: 14

            BarButton {
                objectName: "closeButton"
                visible: sheet.phase === "confirm" || sheet.phase === "offlineChoice"
                         || (sheet.phase === "failed" && !sheet.pastPoint)
                text: sheet.phase === "confirm" && sheet.clearing ? qsTr("Not now") : qsTr("Cancel")
                onClicked: sheet.close()
            }
            Item { Layout.fillWidth: true }
            KitText {
                objectName: "keepOpen"
                visible: sheet.phase === "running"
                text: qsTr("Please keep Tessal open.")
                font: Theme.font(12, Font.Normal)
                color: Theme.muted
            }
            BarButton {
                objectName: "confirmButton"
                visible: sheet.phase === "confirm"
                destructive: true
                enabled: !sheet.working
                text: sheet.clearing ? qsTr("Delete and continue\u2026") : qsTr("Remove this computer\u2026")
                onClicked: sheet.confirm()
            }
            BarButton {
                objectName: "retryButton"
                visible: sheet.phase === "offlineChoice"
                text: qsTr("Try again")
                onClicked: sheet.flow.startRun()
            }
            BarButton {
                objectName: "offlineButton"
                visible: sheet.phase === "offlineChoice"
                destructive: true
                text: qsTr("Remove from this computer only")
                onClicked: sheet.flow.startOffline()
            }
            BarButton {
                id: defaultButton
                objectName: "defaultButton"
                visible: sheet.phase === "finished" || sheet.phase === "failed"
                isDefault: true
                text: sheet.phase === "failed" ? qsTr("Try again") : sheet.clearing ? qsTr("Continue setup") : qsTr("Close")
                onClicked: sheet.phase === "failed" ? sheet.flow.startRun() : sheet.finish()
            }
        }
    }
}
