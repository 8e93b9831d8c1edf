import QtQuick
import Tessal.Kit

// The system services page: the services on this computer itself and the
// addresses that point at its local ports.
TessalPage {
    id: page

    // The one AppState.
    property var app: null

    HostServicesCard {
        app: page.app
    }
    ReverseProxiesCard {
        app: page.app
    }
}
