import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Tessal.Kit
import Tessal.Views

// The overview page in the simple mode: whether hosting works with the one
// action that helps, the templates on this computer, the way to the
// dashboard, and the technical rows behind a disclosure. It keeps only the
// disclosure and the gathered facts; everything else is the app state's.
TessalPage {
    id: page

    // The one AppState.
    property var app: null
    property bool showTechnical: false

    LogExport {
        id: exporter
        app: page.app
    }

    readonly property var enrollment: app ? app.enrollment : undefined
    readonly property var verdict: app ? app.hostingVerdict : ({title: "", detail: "", tone: "neutral"})
    readonly property string displayName: facts.gathered ? facts.hostName
        : page.enrollment ? page.enrollment.name : qsTr("This computer")

    function toneColor(tone) {
        return tone === "good" ? Theme.systemGreen
             : tone === "warning" ? Theme.systemOrange
             : tone === "bad" ? Theme.systemRed : Theme.systemSecondary;
    }
    function healthColor(health) {
        return health === "running" ? Theme.systemGreen
             : health === "settingUp" ? Theme.systemBlue
             : health === "error" ? Theme.systemOrange : Theme.systemSecondary;
    }
    function runHomeAction() {
        switch (home.homeAction) {
        case "signInAgain": page.app.startBrowserLogin(); break;
        case "fixIt": page.app.repairHosting(); break;
        case "restartEngine": page.app.recoverOrphanVM(); break;
        case "resume":
        case "pause": page.app.togglePause(); break;
        }
    }
    HomeStatus {
        id: home
        objectName: "homeStatus"
        app: page.app
    }
    // On appearing: this computer's facts, then, when enrolled, the poll and
    // a load of the hosting data right away.
    MachineFacts {
        id: facts
        app: page.app
        onAppChanged: gather()
        Component.onCompleted: gather()
        onGatheredChanged: {
            if (page.app && page.enrollment) {
                page.app.startHostingPolling();
                page.app.startLoadingHosting();
            }
        }
    }

    TessalCard {
        objectName: "verdictCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 10

            RowLayout {
                spacing: 16
                Layout.fillWidth: true
                SymbolIcon {
                    name: "desktopcomputer"
                    size: 28
                    color: Theme.muted
                    Layout.preferredWidth: 28
                    Layout.preferredHeight: 28
                    Layout.alignment: Qt.AlignTop
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    KitText {
                        objectName: "displayName"
                        text: page.displayName
                        font: Theme.font(17, Font.Medium)
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        spacing: 6
                        Rectangle {
                            objectName: "verdictDot"
                            implicitWidth: 9
                            implicitHeight: 9
                            radius: 4.5
                            color: page.toneColor(page.verdict.tone)
                        }
                        KitText {
                            text: page.verdict.title
                            font: Theme.font(15, Font.Medium)
                            color: page.toneColor(page.verdict.tone)
                        }
                    }
                    // An expired session's sentence is the window's notice's,
                    // above this card: said once.
                    KitText {
                        visible: text !== ""
                        text: page.app && page.app.sessionExpired === true ? "" : page.verdict.detail
                        color: Theme.muted
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    // The command that helps, to copy into a terminal.
                    CommandLine {
                        objectName: "verdictCommand"
                        text: page.verdict.command !== undefined ? page.verdict.command : ""
                    }
                    // Where what it does is kept, and the line for that file.
                    KitText {
                        visible: text !== ""
                        text: page.verdict.keepText !== undefined ? page.verdict.keepText : ""
                        color: Theme.muted
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    CommandLine {
                        objectName: "verdictKeepLine"
                        text: page.verdict.keepLine !== undefined ? page.verdict.keepLine : ""
                    }
                }
            }
            // Exactly one button, or none where its action has no
            // counterpart here (the Local Network settings). Only the shown
            // one answers to the name.
            TessalPrimaryButton {
                visible: home.homeActionHasButton && home.homeActionPrimary
                objectName: visible ? "homeAction" : ""
                compact: true
                text: home.homeActionTitle
                onClicked: page.runHomeAction()
            }
            TessalSecondaryButton {
                visible: home.homeActionHasButton && !home.homeActionPrimary
                objectName: visible ? "homeAction" : ""
                compact: true
                text: home.homeActionTitle
                onClicked: page.runHomeAction()
            }
        }
    }

    TessalCard {
        objectName: "templatesCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 10

            KitText {
                text: qsTr("Your templates on this device")
                font: Theme.font(15, Font.Medium)
            }
            KitText {
                visible: home.templateRows.length === 0
                text: qsTr("No templates yet. Add one in the tessal dashboard.")
                color: Theme.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            // Qt 6.4's linter does not see this file's ids from inside a delegate.
            // qmllint disable unqualified
            Repeater {
                model: home.templateRows
                delegate: RowLayout {
                    id: templateRow
                    required property var modelData
                    spacing: 10
                    Layout.fillWidth: true
                    Layout.topMargin: 2
                    Layout.bottomMargin: 2
                    Rectangle {
                        implicitWidth: 9
                        implicitHeight: 9
                        radius: 4.5
                        color: page.healthColor(templateRow.modelData.health)
                    }
                    ColumnLayout {
                        spacing: 1
                        Layout.fillWidth: true
                        KitText {
                            text: templateRow.modelData.name
                            font: Theme.font(14, Font.Medium)
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                        KitText {
                            visible: templateRow.modelData.address !== ""
                            text: templateRow.modelData.address
                            font: Theme.font(12, Font.Normal)
                            color: Theme.muted
                            elide: Text.ElideRight
                            Layout.fillWidth: true
                        }
                    }
                    TessalSecondaryButton {
                        objectName: "open-" + templateRow.modelData.id
                        compact: true
                        font: Theme.font(12, Font.Medium)
                        text: qsTr("Open")
                        onClicked: page.app.openInstanceWithId(templateRow.modelData.id)
                    }
                }
            }
            // qmllint enable unqualified
        }
    }

    TessalCard {
        objectName: "manageCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 10

            KitText {
                text: qsTr("Add & manage")
                font: Theme.font(15, Font.Medium)
            }
            KitText {
                text: qsTr("Install templates and connect web addresses in the tessal dashboard.")
                color: Theme.muted
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            TessalSecondaryButton {
                objectName: "openDashboard"
                compact: true
                text: qsTr("Open tessal dashboard")
                onClicked: page.app.openDashboardDevicePage()
            }
        }
    }

    TessalCard {
        objectName: "technicalCard"
        Layout.fillWidth: true

        ColumnLayout {
            width: parent.width
            spacing: 6

            AbstractButton {
                id: disclosure
                objectName: "technicalToggle"
                text: page.showTechnical ? qsTr("Hide technical details") : qsTr("Show technical details")
                Layout.fillWidth: true
                padding: 0
                onClicked: page.showTechnical = !page.showTechnical
                contentItem: RowLayout {
                    spacing: 6
                    SymbolIcon {
                        objectName: "technicalChevron"
                        name: "chevron.right"
                        size: 12
                        color: Theme.muted
                        Layout.preferredWidth: 12
                        Layout.preferredHeight: 12
                        rotation: page.showTechnical ? 90 : 0
                        Behavior on rotation {
                            NumberAnimation {
                                duration: 150
                                easing.type: Easing.InOutQuad
                            }
                        }
                    }
                    KitText {
                        text: disclosure.text
                        color: Theme.muted
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                }
                // The whole row takes the click.
                background: Item {}
            }
            ColumnLayout {
                objectName: "technicalRows"
                visible: page.showTechnical
                spacing: 6
                Layout.fillWidth: true
                Layout.topMargin: 6

                Repeater {
                    model: home.technicalRows
                    delegate: RowLayout {
                        id: technicalRow
                        required property var modelData
                        spacing: 10
                        Layout.fillWidth: true
                        Rectangle {
                            implicitWidth: 7
                            implicitHeight: 7
                            radius: 3.5
                            color: technicalRow.modelData.ok ? Theme.systemGreen : Theme.systemSecondary
                            opacity: technicalRow.modelData.ok ? 1 : 0.5
                        }
                        KitText {
                            text: technicalRow.modelData.title
                        }
                        Item {
                            Layout.fillWidth: true
                        }
                        KitText {
                            text: technicalRow.modelData.ok ? qsTr("OK") : qsTr("—")
                            color: Theme.muted
                        }
                    }
                }
                // The archive goes to the Desktop and shows in the file
                // manager; the page itself shows no outcome.
                TessalSecondaryButton {
                    objectName: "exportLogsForSupport"
                    compact: true
                    text: qsTr("Export logs for support")
                    Layout.topMargin: 4
                    onClicked: exporter.start()
                }
            }
        }
    }
}
