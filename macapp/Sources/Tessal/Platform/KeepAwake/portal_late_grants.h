#pragma once
// Gives back what a portal grants after the app stopped waiting for it. A
// portal that answers late (a busy backend holds up even the call's reply)
// still grants in the end, and would keep that hold until the app leaves
// the bus: each request given up on is watched, and a Response that
// grants it (0) is answered with Close on that request. Watching may start
// on any thread, and the last owner may let go on any thread; the Close is
// sent on the thread that made this object, whose event loop delivers the
// Response.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tessal::app {

// Lives on the thread that made the PortalLateGrants and hands it each Response.
class PortalLateGrantReceiver final : public QObject {
  Q_OBJECT
 public:
  explicit PortalLateGrantReceiver(std::function<void(const QDBusMessage&)> heard) : heard_(std::move(heard)) {}
 public slots:
  void response(const QDBusMessage& message) { heard_(message); }

 private:
  std::function<void(const QDBusMessage&)> heard_;
};

class PortalLateGrants {
 public:
  // At most this many requests are watched; the oldest is let go first (a
  // portal that never answers must not grow the bus's match rules forever).
  static constexpr size_t kMaxWatched = 32;

  static std::shared_ptr<PortalLateGrants> make(QDBusConnection bus);
  ~PortalLateGrants();
  PortalLateGrants(const PortalLateGrants&) = delete;
  PortalLateGrants& operator=(const PortalLateGrants&) = delete;

  // Any thread: from now on a Response granting the request at `path`, sent
  // by `service` (a name on the bus), is answered with Close. Call before
  // the Close that gives the request up, so a grant that crosses it is seen.
  void watch(const QString& service, const QString& path);

 private:
  explicit PortalLateGrants(QDBusConnection bus) : bus_(std::move(bus)) {}
  void heard(const QDBusMessage& message);
  void unwatch(const std::pair<QString, QString>& request);

  QDBusConnection bus_;
  PortalLateGrantReceiver* receiver_ = nullptr;  // on the making thread; it knows this object weakly
  std::mutex mutex_;
  std::deque<std::pair<QString, QString>> watched_;  // service, path
};

}  // namespace tessal::app
