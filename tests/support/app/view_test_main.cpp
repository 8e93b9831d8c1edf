// GoogleTest main for the app's views: a QGuiApplication on the platform
// the test environment names (offscreen under CTest).

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickStyle>

#include "tests/support/app/cloud_env.h"

int main(int argc, char** argv) {
  tessal::app::testing::useLoopbackCloud();
  // CTest sets it for the runs; test discovery and hand runs get it here.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Basic");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
