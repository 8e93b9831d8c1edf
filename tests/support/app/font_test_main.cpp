// GoogleTest main for the font tests: fontconfig sees no system font folder
// (setup installs Inter system-wide, which would hide what registration
// does), only an empty one of its own. Set before the application starts,
// because fontconfig reads its configuration once.

#include <gtest/gtest.h>

#include <csignal>

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the app does
  QTemporaryDir fontconfigHome;
  if (!fontconfigHome.isValid() || !QDir(fontconfigHome.path()).mkpath("fonts")) return 2;
  QFile config(fontconfigHome.filePath("fonts.conf"));
  if (!config.open(QIODevice::WriteOnly)) return 2;
  config.write(QStringLiteral("<?xml version=\"1.0\"?>\n<fontconfig>\n  <dir>%1</dir>\n"
                              "  <cachedir>%2</cachedir>\n</fontconfig>\n")
                   .arg(fontconfigHome.filePath("fonts"), fontconfigHome.filePath("cache"))
                   .toUtf8());
  config.close();
  qputenv("FONTCONFIG_FILE", config.fileName().toLocal8Bit());
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
