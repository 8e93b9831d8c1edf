pragma ComponentBehavior: Bound

import QtQuick
import QtQuick.Layouts
import Tessal.Kit

// The services the agent runs on this computer itself, outside containers, as
// launchctl reports them: read at once and every 4 s while the card shows.
// Each is named after its app's template when the app is known.
TessalSection {
    id: card

    // The one AppState.
    property var app: null
    // This card's follower of the services, made once the app is known.
    property var follower: null

    readonly property var services: follower ? follower.services : []

    function templateName(instanceId) {
        const instances = app ? app.instances : []
        for (let i = 0; i < instances.length; ++i) {
            if (instances[i].instanceId === instanceId)
                return instances[i].templateId
        }
        return instanceId
    }

    title: qsTr("System-wide services")
    footer: services.length > 0
        ? qsTr("These run directly on this computer, outside the engine's containers. Tessal starts and stops them itself.")
        : ""

    onAppChanged: {
        if (follower) follower.watching = false
        follower = app ? app.hostServicesFollower() : null
    }
    // The follower may outlive the card until it is collected: stop its reads now.
    Component.onDestruction: if (follower) follower.watching = false

    Binding {
        target: card.follower
        property: "watching"
        value: card.visible
        when: card.follower !== null
    }

    KitText {
        visible: card.services.length === 0
        text: qsTr("No system-wide services running. Templates that run outside Docker appear here once installed from the dashboard.")
        color: Theme.muted
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    Repeater {
        model: card.services
        delegate: ColumnLayout {
            id: entry
            required property var modelData
            required property int index
            Layout.fillWidth: true
            spacing: 10
            Hairline {
                visible: entry.index > 0
            }
            RowLayout {
                objectName: "service-" + entry.modelData.label
                Layout.fillWidth: true
                spacing: 10
                HealthDot {
                    objectName: "serviceDot"
                    implicitWidth: 8
                    implicitHeight: 8
                    color: entry.modelData.running ? Theme.systemGreen : Theme.systemSecondary
                    opacity: entry.modelData.running ? 1 : 0.5
                    Layout.alignment: Qt.AlignVCenter
                }
                ColumnLayout {
                    spacing: 1
                    KitText {
                        text: card.templateName(entry.modelData.instanceId)
                        font: Theme.font(14, Font.Medium)
                    }
                    KitText {
                        text: entry.modelData.running ? qsTr("on this computer \u00b7 running")
                                                      : qsTr("on this computer \u00b7 stopped")
                        font: Theme.font(12, Font.Normal)
                        color: Theme.muted
                    }
                }
                Item {
                    Layout.fillWidth: true
                }
                HintSymbol {
                    objectName: "managedShield"
                    name: "lock.shield"
                    size: 12
                    color: Theme.muted
                    tip: qsTr("Managed by Tessal. Runs outside the engine's containers, please do not stop it by hand.")
                    Layout.alignment: Qt.AlignVCenter
                }
            }
        }
    }
}
