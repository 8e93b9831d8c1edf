#include "Platform/KeepAwake/desktop_inhibitor.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QtGlobal>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

namespace tessal::app {

namespace {

using Grant = DesktopInhibitor::Grant;
using Way = Grant::Way;

// Suspend (4) and idle (8), in the portal's and GNOME's numbering alike.
constexpr uint32_t suspendAndIdle = 4 | 8;
const QString appName = QStringLiteral("Tessal");

struct Service {
  Way way;
  const char* name;
  const char* path;
  const char* interface;
  const char* release;
  const char* shownAs;
};

constexpr Service services[] = {
    {Way::portal, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit",
     "Close", "the desktop (portal)"},
    {Way::gnomeSession, "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
     "Uninhibit", "the desktop (GNOME session)"},
    {Way::powerManagement, "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
     "org.freedesktop.PowerManagement.Inhibit", "UnInhibit", "the desktop (PowerManagement)"},
};

const Service& serviceOf(Way way) {
  for (const auto& s : services) {
    if (s.way == way) return s;
  }
  return services[0];
}

QVariantList inhibitArguments(Way way, const std::string& why) {
  const auto reason = QString::fromStdString(why);
  switch (way) {
    case Way::portal: {
      // The request's last path element; unique within this connection.
      static std::atomic<unsigned> token{0};
      QVariantMap options{{"reason", reason}, {"handle_token", QStringLiteral("tessal%1").arg(++token)}};
      return {QString(), suspendAndIdle, options};
    }
    case Way::gnomeSession:
      return {appName, 0u, reason, suspendAndIdle};
    case Way::powerManagement:
      return {appName, reason};
  }
  return {};
}

// One way's answer: the grant, or the error it replied.
Result<Grant> ask(const QDBusConnection& bus, const Service& service, const std::string& why,
                  std::chrono::milliseconds timeout) {
  auto call = QDBusMessage::createMethodCall(service.name, service.path, service.interface, "Inhibit");
  call.setArguments(inhibitArguments(service.way, why));
  auto reply = bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    return fail(std::string(service.name) + ": " + reply.errorMessage().toStdString());
  }
  Grant grant{service.way, reply.service(), {}, 0};
  const auto value = reply.arguments().value(0);
  if (service.way == Way::portal) {
    grant.request = value.value<QDBusObjectPath>().path();
    if (grant.request.isEmpty()) return fail(std::string(service.name) + ": no request in its answer");
  } else {
    bool ok = false;
    grant.cookie = value.toUInt(&ok);
    if (!ok) return fail(std::string(service.name) + ": no cookie in its answer");
  }
  return grant;
}

// The three in order; the first grant wins.
Result<Grant> askInOrder(const QDBusConnection& bus, const std::string& why, std::chrono::milliseconds timeout) {
  if (!bus.isConnected()) return fail("no session bus");
  std::string refusals;
  for (const auto& service : services) {
    auto grant = ask(bus, service, why, timeout);
    if (grant) return grant;
    refusals += (refusals.empty() ? "" : "; ") + grant.error().message();
  }
  return fail("the desktop's inhibitors refused: " + refusals);
}

// Addressed to the granting connection itself, so a successor under the
// same name never gets it. Blocking where the app is about to end, so the
// release is on the bus before the connection goes.
void releaseGrant(const QDBusConnection& bus, const Grant& grant, bool blocking) {
  const auto& service = serviceOf(grant.way);
  QDBusMessage call;
  if (grant.way == Way::portal) {
    call = QDBusMessage::createMethodCall(grant.owner, grant.request, "org.freedesktop.portal.Request", service.release);
  } else {
    call = QDBusMessage::createMethodCall(grant.owner, service.path, service.interface, service.release);
    call.setArguments({grant.cookie});
  }
  if (blocking) {
    bus.call(call, QDBus::Block, 1000);
  } else {
    bus.asyncCall(call);
  }
}

}  // namespace

// A hold being asked for. wait runs off the main thread; the lock guards
// the answer against an abandon on the main thread meanwhile.
class DesktopInhibitor::Asking final : public Inhibitor::PendingHold {
 public:
  Asking(DesktopInhibitor& owner, std::string why) : owner_(owner), bus_(owner.bus_), why_(std::move(why)) {}
  ~Asking() override { abandon(); }

  void wait() override {
    if (std::lock_guard lock(mutex_); abandoned_) return;
    auto answer = askInOrder(bus_, why_, owner_.answerTimeout_);
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    if (abandoned_) dropAnswer();
  }
  Result<uint32_t> finish() override {
    std::lock_guard lock(mutex_);
    if (!answer_) return fail("the desktop's inhibitor was not asked");
    auto answer = std::move(*answer_);
    answer_.reset();
    if (!answer) return fail(answer.error());
    return owner_.keep(std::move(*answer));
  }
  void abandon() override {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    dropAnswer();
  }

 private:
  void dropAnswer() {
    if (answer_ && *answer_) releaseGrant(bus_, **answer_, false);
    answer_.reset();
  }

  DesktopInhibitor& owner_;
  QDBusConnection bus_;
  std::string why_;
  std::mutex mutex_;
  std::optional<Result<Grant>> answer_;
  bool abandoned_ = false;
};

DesktopInhibitor::DesktopInhibitor(QDBusConnection bus, std::chrono::milliseconds answerTimeout)
    : bus_(std::move(bus)), answerTimeout_(answerTimeout) {
  if (!bus_.isConnected()) return;
  watcher_ = std::make_unique<QDBusServiceWatcher>(QString(), bus_, QDBusServiceWatcher::WatchForOwnerChange);
  QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, watcher_.get(),
                   [this](const QString& name, const QString&, const QString& newOwner) { ownerChanged(name, newOwner); });
  const auto startable = bus_.interface()->activatableServiceNames().value();
  for (const auto& service : services) {
    watcher_->addWatchedService(service.name);
    if (startable.contains(service.name)) activatable_.insert(service.name);
    if (activatable_.contains(service.name) || bus_.interface()->isServiceRegistered(service.name).value()) {
      present_.insert(service.name);
    }
  }
}

DesktopInhibitor::~DesktopInhibitor() {
  for (const auto& [id, grant] : grants_) releaseGrant(bus_, grant, true);
}

Result<uint32_t> DesktopInhibitor::hold(const std::string& why) { return holdThroughBegin(why); }

std::unique_ptr<Inhibitor::PendingHold> DesktopInhibitor::begin(const std::string& why) {
  return std::make_unique<Asking>(*this, why);
}

Result<uint32_t> DesktopInhibitor::keep(Grant grant) {
  // Watched before it is looked at, so a leave after the look is seen.
  watcher_->addWatchedService(grant.owner);
  if (!bus_.interface()->isServiceRegistered(grant.owner).value()) {
    if (std::none_of(grants_.begin(), grants_.end(), [&](const auto& g) { return g.second.owner == grant.owner; })) {
      watcher_->removeWatchedService(grant.owner);
    }
    return fail("the desktop's inhibitor left the bus");
  }
  if (++lastId_ == 0) ++lastId_;
  grants_.emplace(lastId_, std::move(grant));
  return lastId_;
}

void DesktopInhibitor::release(uint32_t id) {
  auto it = grants_.find(id);
  if (it == grants_.end()) return;
  releaseGrant(bus_, it->second, false);
  grants_.erase(it);
}

std::string DesktopInhibitor::heldBy(uint32_t id) const {
  auto it = grants_.find(id);
  return it == grants_.end() ? "" : serviceOf(it->second.way).shownAs;
}

void DesktopInhibitor::ownerChanged(const QString& name, const QString& newOwner) {
  bool changed = false;
  if (name.startsWith(':')) {
    if (!newOwner.isEmpty()) return;
    changed = std::erase_if(grants_, [&](const auto& g) { return g.second.owner == name; }) > 0;
    watcher_->removeWatchedService(name);
    if (changed) qWarning("keep-awake: the desktop's inhibitor %s left the bus with its hold", qPrintable(name));
  } else {
    bool was = present_.contains(name);
    bool is = !newOwner.isEmpty() || activatable_.contains(name);
    if (is) {
      present_.insert(name);
    } else {
      present_.erase(name);
    }
    changed = was != is;
  }
  if (changed) reportChange();
}

}  // namespace tessal::app
