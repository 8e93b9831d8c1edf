// GoogleTest main for the app's model layer: a QCoreApplication exists for
// Qt's event loop, signals and QTest helpers.

#include <gtest/gtest.h>

#include <csignal>

#include <QCoreApplication>

#include "tests/support/app/cloud_env.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the app does
  tessal::app::testing::useLoopbackCloud();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
