#pragma once
// A test's own dbus-daemon is ready when it takes a connection. Its socket
// file appears at bind, before the daemon listens, so a connection made on
// the file's sight alone can be refused on a busy machine.

#include <QDBusConnection>
#include <QString>
#include <chrono>

#include "tests/support/eventually.h"

namespace tessal::testsupport {

inline bool busAnswers(const QString& address) {
  static const QString probe = QStringLiteral("tessal-test-bus-probe");
  return eventually(
      [&] {
        bool connected = QDBusConnection::connectToBus(address, probe).isConnected();
        QDBusConnection::disconnectFromBus(probe);
        return connected;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
}

}  // namespace tessal::testsupport
