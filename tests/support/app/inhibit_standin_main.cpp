// A desktop's inhibitor on a test's session bus, recording each call:
//   tessal_inhibit_standin ADDRESS WAY RECORD [refuse|fail]
// WAY is one of
//   portal          org.freedesktop.portal.Desktop: Inhibit, answered with
//                   the request's path and then its Response (0), then
//                   Close on that request;
//   gnome           org.gnome.SessionManager: Inhibit, Uninhibit;
//   pm              org.freedesktop.PowerManagement: Inhibit, UnInhibit;
//   portal-backend  the portal's backend (org.freedesktop.impl.portal.Inhibit
//                   under the name the test's .portal file gives) for a real
//                   xdg-desktop-portal: Inhibit with the request to export,
//                   then Close on it.
// RECORD gets one line per call ("<way> <method> <arguments>"), written
// whole each time (temporary file, then rename). With "refuse", Inhibit
// answers org.freedesktop.DBus.Error.AccessDenied; with "fail", the portal
// answers with the request's path and then reports failure (2) in its
// Response, as a portal whose backend refused does. Says "ready" once its
// name is taken; ends on SIGTERM or when the bus goes.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QFile>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

struct Way {
  const char* name;
  const char* service;
  const char* path;
  const char* interface;
};

const Way ways[] = {
    {"portal", "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit"},
    {"gnome", "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager"},
    {"pm", "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
     "org.freedesktop.PowerManagement.Inhibit"},
    {"portal-backend", "org.freedesktop.impl.portal.desktop.tessaltest", "/org/freedesktop/portal/desktop",
     "org.freedesktop.impl.portal.Inhibit"},
};

class Recorder {
 public:
  // Starts an empty record: a successor's calls are its own.
  explicit Recorder(QString file) : file_(std::move(file)) { write(); }
  void add(const QString& line) {
    lines_ << line;
    write();
  }

 private:
  void write() {
    QSaveFile out(file_);
    if (out.open(QIODevice::WriteOnly)) {
      if (!lines_.isEmpty()) out.write((lines_.join('\n') + '\n').toUtf8());
      out.commit();
    }
  }

  QString file_;
  QStringList lines_;
};

class Standin : public QDBusVirtualObject {
 public:
  Standin(const Way& way, Recorder& recorder, QString mode) : way_(way), recorder_(recorder), mode_(std::move(mode)) {}
  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& bus) override {
    const QString way = way_.name;
    const auto args = message.arguments();
    if (message.member() == "Inhibit" && message.interface() == way_.interface) {
      if (mode_ == "refuse") {
        recorder_.add(way + " Inhibit refused");
        bus.send(message.createErrorReply("org.freedesktop.DBus.Error.AccessDenied", "inhibiting is not allowed here"));
        return true;
      }
      if (way == "portal") {
        const auto options = qdbus_cast<QVariantMap>(args.value(2));
        QString sender = message.service().mid(1).replace('.', '_');
        QString handle = QString("/org/freedesktop/portal/desktop/request/%1/%2")
                             .arg(sender, options.value("handle_token").toString());
        const uint response = mode_ == "fail" ? 2 : 0;
        recorder_.add(QString("portal Inhibit flags=%1 reason=%2 handle=%3")
                          .arg(args.value(1).toUInt())
                          .arg(options.value("reason").toString(), handle) +
                      (response == 0 ? "" : " failed"));
        bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(handle))));
        // Sent to the caller alone, as the portal does.
        auto signal = QDBusMessage::createTargetedSignal(message.service(), handle, "org.freedesktop.portal.Request",
                                                         "Response");
        signal << response << QVariantMap();
        bus.send(signal);
      } else if (way == "portal-backend") {
        const auto options = qdbus_cast<QVariantMap>(args.value(4));
        recorder_.add(QString("portal-backend Inhibit flags=%1 reason=%2 handle=%3")
                          .arg(args.value(3).toUInt())
                          .arg(options.value("reason").toString(), args.value(0).value<QDBusObjectPath>().path()));
        bus.send(message.createReply());
      } else if (way == "gnome") {
        recorder_.add(QString("gnome Inhibit app=%1 flags=%2 reason=%3 cookie=%4")
                          .arg(args.value(0).toString())
                          .arg(args.value(3).toUInt())
                          .arg(args.value(2).toString())
                          .arg(++cookie_));
        bus.send(message.createReply(QVariant::fromValue(cookie_)));
      } else {
        recorder_.add(QString("pm Inhibit app=%1 reason=%2 cookie=%3")
                          .arg(args.value(0).toString(), args.value(1).toString())
                          .arg(++cookie_));
        bus.send(message.createReply(QVariant::fromValue(cookie_)));
      }
      return true;
    }
    if (message.member() == "Close") {
      recorder_.add(way + " Close " + message.path());
      bus.send(message.createReply());
      return true;
    }
    if (message.member() == "Uninhibit" || message.member() == "UnInhibit") {
      recorder_.add(way + " " + message.member() + " " + QString::number(args.value(0).toUInt()));
      bus.send(message.createReply());
      return true;
    }
    return false;
  }

 private:
  const Way& way_;
  Recorder& recorder_;
  QString mode_;
  uint32_t cookie_ = 0;
};

int termPipe[2];

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const auto args = app.arguments();
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: %s ADDRESS WAY RECORD [refuse|fail]\n", argv[0]);
    return 2;
  }
  const Way* way = nullptr;
  for (const auto& w : ways) {
    if (args[2] == w.name) way = &w;
  }
  if (way == nullptr) return 2;
  Recorder recorder(args[3]);
  Standin standin(*way, recorder, args.value(4));

  // SIGTERM ends the event loop, so the bus connection closes as the process ends.
  if (::pipe(termPipe) != 0) return 1;
  std::signal(SIGTERM, [](int) { (void)!::write(termPipe[1], "x", 1); });
  QSocketNotifier term(termPipe[0], QSocketNotifier::Read);
  QObject::connect(&term, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

  auto bus = QDBusConnection::connectToBus(args[1], "standin");
  if (!bus.isConnected()) return 1;
  if (!bus.registerVirtualObject(way->path, &standin, QDBusConnection::SubPath)) return 1;
  if (!bus.registerService(way->service)) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  return app.exec();
}
