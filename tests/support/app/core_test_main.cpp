// GoogleTest main for the app's model layer: a QCoreApplication exists for
// Qt's event loop, signals and QTest helpers.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>

#include "tests/support/app/cloud_env.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the app does
  tessal::app::testing::useLoopbackCloud();
  tessal::app::testing::useNoMachineHelper();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // A test that ends while a network session still has a request under way
  // leaves that session's thread running; the program's statics must not be
  // torn down under it, so the process ends here, its output flushed.
  std::fflush(nullptr);
  std::_Exit(status);
}
