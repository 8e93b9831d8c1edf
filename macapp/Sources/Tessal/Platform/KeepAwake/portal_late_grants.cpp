/*
 * Gives back portal requests that the portal grants after they were given up. make builds the
 * object with a receiver that holds it only weakly. watch adds a (service, path) pair to a bounded
 * queue and connects that request's Response signal to the receiver. heard takes the matching
 * entry out and disconnects it, then sends Close only when the code is 0. mutex_ guards the queue,
 * which watch, heard and the destructor share.
 */
#include "Platform/KeepAwake/portal_late_grants.h"

#include <QDBusPendingCall>
#include <algorithm>

namespace tessal::app {

namespace {

const QString lateRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString lateResponseSignal = QStringLiteral("Response");

}  // namespace

std::shared_ptr<PortalLateGrants> PortalLateGrants::make(QDBusConnection bus) {
  std::shared_ptr<PortalLateGrants> made(new PortalLateGrants(std::move(bus)));
  // The lambda captures a weak pointer, so the receiver never keeps this object alive; once it is
  // gone, lock fails and the message is dropped.
  made->receiver_ = new PortalLateGrantReceiver([weak = std::weak_ptr(made)](const QDBusMessage& message) {
    if (auto grants = weak.lock()) grants->heard(message);
  });
  return made;
}

PortalLateGrants::~PortalLateGrants() {
  std::lock_guard lock(mutex_);
  while (!watched_.empty()) {
    unwatch(watched_.front());
    watched_.pop_front();
  }
  // Later, on its thread: this may end within its own slot, or elsewhere.
  receiver_->deleteLater();
}

void PortalLateGrants::watch(const QString& service, const QString& path) {
  std::lock_guard lock(mutex_);
  // With 32 already watched, a 33rd watch disconnects and drops the oldest entry first, so the
  // queue never exceeds kMaxWatched.
  if (watched_.size() >= kMaxWatched) {
    unwatch(watched_.front());
    watched_.pop_front();
  }
  watched_.emplace_back(service, path);
  bus_.connect(service, path, lateRequestInterface, lateResponseSignal, receiver_, SLOT(response(QDBusMessage)));
}

void PortalLateGrants::heard(const QDBusMessage& message) {
  {
    std::lock_guard lock(mutex_);
    // Only the path is compared, and the first entry with that path is taken.
    auto it = std::find_if(watched_.begin(), watched_.end(),
                           [&](const auto& request) { return request.second == message.path(); });
    if (it == watched_.end()) return;
    unwatch(*it);
    // With the entry erased, a second Response on the same path finds nothing and returns above.
    watched_.erase(it);
  }
  // The lock is already released here, so the Close call is made without it; codes other than 0
  // need no Close.
  if (message.arguments().value(0).toUInt() != 0) return;
  qWarning("keep-awake: the desktop (portal) granted a hold after Tessal stopped waiting; it is given back");
  // To the connection that granted it, as every release here.
  bus_.asyncCall(QDBusMessage::createMethodCall(message.service(), message.path(), lateRequestInterface, "Close"));
}

void PortalLateGrants::unwatch(const std::pair<QString, QString>& request) {
  bus_.disconnect(request.first, request.second, lateRequestInterface, lateResponseSignal, receiver_,
                  SLOT(response(QDBusMessage)));
}

}  // namespace tessal::app
