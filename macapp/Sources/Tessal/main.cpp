// Entry of the desktop app. One copy runs per home folder: a later launch hands
// its request ("show", or the sign-in address it was opened with) to the
// running copy and exits 0. The running copy lives in the tray; its window
// opens when the user opened the app, not for a login-item launch or an
// address.

#include <QApplication>
#include <QMessageBox>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "Config/bundle_version.h"
#include "Core/app_log.h"
#include "Core/places.h"
#include "Core/qt_scheduler.h"
#include "Design/font_registration.h"
#include "Design/symbol_icon.h"
#include "Platform/quit_signals.h"
#include "Platform/single_instance.h"
#include "Shell/app_delegate.h"

namespace {

struct Launch {
  bool version = false;
  bool loginItem = false;
  std::optional<QString> address;
};

Launch launchOf(int argc, char** argv) {
  Launch launch;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      launch.version = true;
    } else if (std::strcmp(argv[i], "--login-item") == 0) {
      launch.loginItem = true;
    } else if (argv[i][0] != '-' && !launch.address) {
      // Encoded, so a line break in it cannot split the hand-off line.
      launch.address = QUrl(QString::fromLocal8Bit(argv[i])).toString(QUrl::FullyEncoded);
    }
  }
  return launch;
}

// A launch that cannot start: said on standard error and, as one started
// from the desktop's menu has no terminal, in a message box, so it does not
// just never appear.
int refuseStart(const std::string& why) {
  std::fprintf(stderr, "Tessal: %s\n", why.c_str());
  // Plain text: the reason holds paths (the home folder's), whose "<" a
  // rich-text box would read as markup.
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Tessal"),
                  QStringLiteral("Tessal can't start: %1").arg(QString::fromStdString(why)), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessal::app;
  // A write to a peer or pipe that has gone must fail with EPIPE, not end the
  // app: the ingress forwarders write to wake pipes whose loops may be gone.
  std::signal(SIGPIPE, SIG_IGN);
  const Launch launch = launchOf(argc, argv);
  if (launch.version) {
    std::printf("Tessal %s (%s)\n", qPrintable(bundleShortVersion()), qPrintable(bundleVersion()));
    return 0;
  }

  // A QApplication, not a QGuiApplication: the tray icon and the menus are widgets.
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tessal"));
  QGuiApplication::setDesktopFileName(QStringLiteral("tessal"));
  QApplication::setQuitOnLastWindowClosed(false);

  const Places places = Places::fromSystem();
  // One copy per home folder, whatever runtime folder this launch has. The
  // claim makes the app folder, or checks it before narrowing it to 0700.
  const std::string message = launch.address ? "url " + launch.address->toStdString() : "show";
  auto instance = SingleInstance::claim(places.appFolder(), message);
  if (!instance) return refuseStart(instance.error().message());
  if (!*instance) return 0;  // handed to the running copy

  // Only the running copy writes the log: a second launch would empty it.
  if (auto logging = startAppLog(places.appLogFile()); !logging) {
    std::fprintf(stderr, "Tessal: app log: %s\n", logging.error().message().c_str());
  }

  // Logging out sends SIGTERM: quit through the event loop, so the quit
  // handling runs. Every quit of the app leaves the loop with exit(): Qt 6's
  // quit() first asks each window to close, and the window of a desktop
  // without a tray only minimises, which would call the quit off.
  auto quitSignals = QuitSignals::install([](int) { QCoreApplication::exit(0); });
  if (!quitSignals) return refuseStart(quitSignals.error().message());
  auto scheduler = QtScheduler::create();
  if (!scheduler) return refuseStart(scheduler.error().message());

  FontRegistration::registerBundledFonts();
  SymbolIcon::setIconFolder(QString::fromStdString((places.bundleResources() / "icons").string()));
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  // The views are drawn by Qt Quick's software renderer, the one their
  // tests grab with: a GL stack (on most machines without a GPU, Mesa's
  // llvmpipe) would add tens of MiB to an app that idles in the tray.
  if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);

  int status = 0;
  {
    AppDelegate delegate(places, std::move(*scheduler), std::move(*instance));
    delegate.start(!launch.loginItem && !launch.address);
    if (launch.address) delegate.handleURL(*launch.address);
    status = application.exec();
  }
  // The parts have stopped (the agent, the runner, the forwarder; settings
  // are written as they change). A network session with a request still
  // under way keeps a thread running, under which the statics must not be
  // torn down: the process ends here.
  std::fflush(nullptr);
  std::_Exit(status);
}
