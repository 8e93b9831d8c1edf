/*
 * Turns a portal request's Response signal into a value that any thread can wait for. listen
 * starts a private thread on first use, moves the receiver there, and connects the signal for one
 * (service, path) at a time. The receiver's slot calls heard, which stores the code and wakes
 * waiters. await blocks until a code arrives, stop is called or the deadline passes. mutex_ guards
 * response_ and stopped_.
 */
#include "Platform/KeepAwake/portal_response.h"

#include <QDBusConnectionInterface>
#include <QThread>

namespace tessal::app {

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString responseSignal = QStringLiteral("Response");

}  // namespace

void PortalResponseReceiver::response(uint response, const QVariantMap&) { heard_(response); }

PortalResponse::PortalResponse(QDBusConnection bus) : bus_(std::move(bus)) {}

PortalResponse::~PortalResponse() {
  // Disconnecting first stops new deliveries before the thread is asked to quit and joined.
  unlisten();
  if (thread_) {
    thread_->quit();
    thread_->wait();
  }
  // Its thread has ended: nothing delivers to it any more.
  delete receiver_;
}

void PortalResponse::listen(const QString& service, const QString& path) {
  // Only the first listen creates the thread and receiver; later calls reuse both.
  if (!thread_) {
    thread_ = std::make_unique<QThread>();
    thread_->setObjectName(QStringLiteral("portal response"));
    receiver_ = new PortalResponseReceiver([this](uint32_t response) { heard(response); });
    receiver_->moveToThread(thread_.get());
    thread_->start();
  }
  // unlisten does nothing while path_ is empty, as on the first listen.
  unlisten();
  service_ = service;
  path_ = path;
  bus_.connect(service_, path_, requestInterface, responseSignal, receiver_, SLOT(response(uint, QVariantMap)));
}

void PortalResponse::unlisten() {
  if (path_.isEmpty()) return;
  bus_.disconnect(service_, path_, requestInterface, responseSignal, receiver_, SLOT(response(uint, QVariantMap)));
  path_.clear();
}

std::optional<uint32_t> PortalResponse::await(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wakeups and returns at once if a code or stop is already there.
  changed_.wait_until(lock, deadline, [this] { return stopped_ || response_.has_value(); });
  // Stop wins over a code; on timeout with neither set, response_ is empty, so nullopt either way.
  return stopped_ ? std::nullopt : response_;
}

void PortalResponse::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

bool PortalResponse::stopped() {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void PortalResponse::heard(uint32_t response) {
  std::lock_guard lock(mutex_);
  // Only the first code is kept; a Response heard after listening again does not overwrite it.
  if (!response_) response_ = response;
  changed_.notify_all();
}

QString PortalResponse::requestPath(const QDBusConnection& bus, const QString& token) {
  // The portal's rule: the caller's unique name without its ':' and with '_' for '.'.
  const auto sender = bus.baseService().mid(1).replace('.', '_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

}  // namespace tessal::app
