#pragma once
// Awaits the Response signal of a portal request (org.freedesktop.portal.
// Request): the portal answers a call with the request's path before its
// backend acts, and only the Response says what the backend did. The
// signal is heard on a thread of this object's own, so the thread that
// awaits it needs no event loop and the main loop is never re-entered.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace tessal::app {

// Hears the signal on the listener's thread and hands its code on.
class PortalResponseReceiver final : public QObject {
  Q_OBJECT
 public:
  explicit PortalResponseReceiver(std::function<void(uint32_t)> heard) : heard_(std::move(heard)) {}
 public slots:
  void response(uint response, const QVariantMap& results);

 private:
  std::function<void(uint32_t)> heard_;
};

class PortalResponse {
 public:
  // Hears nothing until listen.
  explicit PortalResponse(QDBusConnection bus);
  ~PortalResponse();
  PortalResponse(const PortalResponse&) = delete;
  PortalResponse& operator=(const PortalResponse&) = delete;

  // From now on, the Response of the request at `path` sent by `service`
  // (a name on the bus); any earlier path is heard no more. Listen before
  // the call, on the path the request will have, so an early answer is not
  // missed.
  void listen(const QString& service, const QString& path);
  // The response (0 granted, 1 cancelled by the user, 2 ended otherwise),
  // or none when the deadline passed or stop came first.
  std::optional<uint32_t> await(std::chrono::steady_clock::time_point deadline);
  // Any thread: await returns at once, now and later.
  void stop();
  bool stopped();

  // The path of the request a call of `bus`'s with this handle token gets.
  static QString requestPath(const QDBusConnection& bus, const QString& token);

 private:
  void heard(uint32_t response);
  void unlisten();

  QDBusConnection bus_;
  std::unique_ptr<QThread> thread_;
  PortalResponseReceiver* receiver_ = nullptr;  // lives on thread_
  QString service_, path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<uint32_t> response_;
  bool stopped_ = false;
};

}  // namespace tessal::app
