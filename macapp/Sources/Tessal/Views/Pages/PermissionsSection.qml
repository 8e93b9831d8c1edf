import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The permissions hosting needs, for the hosting settings: the root
// helper's registration, read at once and every 1.5 s while shown, with
// "Grant" (register it, which is the administrator's approval too) while it
// is not enabled. It runs off the main thread (it waits for a password). The
// Mac's Local Network row and its Privacy & Security pane have no
// counterpart here, so they are not shown.
TessalSection {
    id: section

    // The one AppState.
    property var app: null
    // This section's follower of the helper, made once the app is known.
    property var approval: null

    readonly property string status: approval ? approval.status : "other"
    readonly property var badge: status === "notRegistered" ? [qsTr("Not set up"), BadgeTone.Warning]
        : status === "enabled" ? [qsTr("Granted"), BadgeTone.Good]
        // As root the installer runs at once: nobody approves.
        : status === "requiresApproval" ? [approval.asRoot ? qsTr("Not on yet") : qsTr("Approval required"), BadgeTone.Warning]
        : status === "notFound" ? [qsTr("Not found"), BadgeTone.Bad]
        : [qsTr("Unknown"), BadgeTone.Neutral]

    title: qsTr("Permissions")
    footer: qsTr("Tessal needs these system permissions to host your apps. A new computer grants them once, after that they usually carry over.")

    onAppChanged: {
        if (approval) approval.watching = false
        approval = app ? app.helperApproval() : null
    }
    // The follower may outlive the section until it is collected: stop its poll now.
    Component.onDestruction: if (approval) approval.watching = false

    Binding {
        target: section.approval
        property: "watching"
        value: section.visible
        when: section.approval !== null
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 16

        PermissionRow {
            objectName: "helperRow"
            title: qsTr("Background helper")
            detail: qsTr("Runs the encrypted tunnel that makes your apps reachable. Lives among the system services.")
            badgeText: section.badge[0]
            badgeTone: section.badge[1]
            // One button: granting runs the installer, which is also the
            // administrator's approval here. Nothing to do once granted.
            secondaryTitle: section.status === "enabled" ? "" : qsTr("Grant")
            secondaryName: "grantButton"
            busy: section.approval ? section.approval.busy : false
            onSecondaryClicked: section.approval.grant()
        }
        // The failure and, under it, the command it leads to.
        ColumnLayout {
            visible: section.approval !== null && section.approval.error !== ""
            spacing: 4
            Layout.fillWidth: true
            KitText {
                objectName: "grantError"
                text: section.approval ? section.approval.error : ""
                font: Theme.font(12, Font.Normal)
                color: Theme.danger
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            CommandLine {
                objectName: "grantCommand"
                text: section.approval ? section.approval.command : ""
                font.pixelSize: 12
            }
        }
    }
}
