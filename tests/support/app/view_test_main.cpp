// GoogleTest main for the app's views: a QGuiApplication on the platform
// the test environment names (offscreen under CTest), drawn by the software
// renderer, with the bundle's fonts registered and its icons in reach.

#include <gtest/gtest.h>

#include <csignal>

#include <QGuiApplication>
#include <QQuickStyle>

#include "Design/font_registration.h"
#include "Design/symbol_icon.h"
#include "tests/support/app/cloud_env.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the app does
  tessal::app::testing::useLoopbackCloud();
  tessal::app::testing::useNoMachineHelper();
  // CTest sets it for the runs; test discovery and hand runs get it here.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle("Basic");
  tessal::app::FontRegistration::registerBundledFonts(TESSAL_BUNDLE_RESOURCES "/fonts");
  tessal::app::SymbolIcon::setIconFolder(TESSAL_BUNDLE_RESOURCES "/icons");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
