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

#include "Platform/KeepAwake/portal_late_grants.h"
#include "Platform/KeepAwake/portal_response.h"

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

QVariantList inhibitArguments(Way way, const std::string& why, const QString& token) {
  const auto reason = QString::fromStdString(why);
  switch (way) {
    case Way::portal:
      return {QString(), suspendAndIdle, QVariantMap{{"reason", reason}, {"handle_token", token}}};
    case Way::gnomeSession:
      return {appName, 0u, reason, suspendAndIdle};
    case Way::powerManagement:
      return {appName, reason};
  }
  return {};
}

// An error reply that leaves open whether the call still takes effect.
bool unanswered(const QDBusMessage& reply) {
  static const QStringList silent{"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.Timeout",
                                  "org.freedesktop.DBus.Error.TimedOut"};
  return silent.contains(reply.errorName());
}

// An error reply as the settings name it: a service without the interface
// has no inhibitor, one that is slow did not answer, any other refused.
std::string refusalOf(const Service& service, const QDBusMessage& reply) {
  static const QStringList missing{"org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownInterface",
                                    "org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.ServiceUnknown"};
  const std::string name = service.shownAs;
  if (missing.contains(reply.errorName())) return name + " has no inhibitor";
  if (unanswered(reply)) return name + " did not answer";
  return name + " refused (" + reply.errorMessage().toStdString() + ")";
}

// The portal's request given up on, whether or not the portal has made it
// yet: closed now, and closed again should it be granted after all.
void giveUp(const QDBusConnection& bus, const Grant& request, PortalLateGrants& lateGrants) {
  lateGrants.watch(request.owner, request.request);
  releaseGrant(bus, request, false);
}

// One way's answer: the grant, or why there is none. The portal's grant
// counts only once its request's Response says so; a request left without
// an answer or a Response is given up (giveUp).
Result<Grant> ask(const QDBusConnection& bus, const Service& service, const std::string& why,
                  std::chrono::milliseconds timeout, PortalResponse& response, PortalLateGrants& lateGrants) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string name = service.shownAs;
  // The request's last path element; unique within this connection.
  static std::atomic<unsigned> tokens{0};
  const auto token = QStringLiteral("tessal%1").arg(++tokens);
  const auto predicted = PortalResponse::requestPath(bus, token);
  if (service.way == Way::portal) response.listen(service.name, predicted);
  auto call = QDBusMessage::createMethodCall(service.name, service.path, service.interface, "Inhibit");
  call.setArguments(inhibitArguments(service.way, why, token));
  auto reply = bus.call(call, QDBus::Block, static_cast<int>(timeout.count()));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    // A portal that is only late makes the request in the end, and grants it.
    if (service.way == Way::portal && unanswered(reply)) {
      giveUp(bus, {Way::portal, service.name, predicted, 0}, lateGrants);
    }
    return fail(refusalOf(service, reply));
  }
  Grant grant{service.way, reply.service(), {}, 0};
  const auto value = reply.arguments().value(0);
  if (service.way != Way::portal) {
    bool ok = false;
    grant.cookie = value.toUInt(&ok);
    if (!ok) return fail(name + " answered without a cookie");
    return grant;
  }
  grant.request = value.value<QDBusObjectPath>().path();
  if (grant.request.isEmpty()) return fail(name + " answered without a request");
  // An older portal chooses the path itself.
  if (grant.request != predicted) response.listen(service.name, grant.request);
  auto answered = response.await(deadline);
  if (answered == 0u) return grant;
  if (answered) return fail(name + " refused");
  giveUp(bus, grant, lateGrants);
  return fail(name + " did not answer");
}

// The ones on the bus in order; the first grant wins. An abandon ends the
// asking (the response stopped).
Result<Grant> askInOrder(const QDBusConnection& bus, const std::set<QString>& present, const std::string& why,
                         std::chrono::milliseconds timeout, PortalResponse& response, PortalLateGrants& lateGrants) {
  if (!bus.isConnected()) return fail("no session bus");
  std::string refusals;
  for (const auto& service : services) {
    if (!present.contains(service.name)) continue;
    if (response.stopped()) return fail("abandoned");
    auto grant = ask(bus, service, why, timeout, response, lateGrants);
    if (grant) return grant;
    refusals += (refusals.empty() ? "" : ", ") + grant.error().message();
  }
  if (refusals.empty()) return fail("no desktop inhibitor on the session bus");
  return fail(refusals);
}

}  // namespace

// A hold being asked for. wait runs off the main thread and touches only
// what the Asking holds itself (the inhibitor may be gone by then); the
// lock guards the answer against an abandon on the main thread meanwhile.
class DesktopInhibitor::Asking final : public Inhibitor::PendingHold {
 public:
  Asking(DesktopInhibitor& owner, std::string why)
      : owner_(owner),
        bus_(owner.bus_),
        present_(owner.present_),
        timeout_(owner.answerTimeout_),
        lateGrants_(owner.lateGrants_),
        why_(std::move(why)) {}
  ~Asking() override { abandon(); }

  void wait() override {
    PortalResponse response(bus_);
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) return;
      response_ = &response;
    }
    auto answer = askInOrder(bus_, present_, why_, timeout_, response, *lateGrants_);
    std::lock_guard lock(mutex_);
    response_ = nullptr;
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
    if (response_ != nullptr) response_->stop();
    dropAnswer();
  }

 private:
  void dropAnswer() {
    if (answer_ && *answer_) releaseGrant(bus_, **answer_, false);
    answer_.reset();
  }

  DesktopInhibitor& owner_;
  QDBusConnection bus_;
  std::set<QString> present_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<PortalLateGrants> lateGrants_;  // kept while this asks, whatever becomes of the inhibitor
  std::string why_;
  std::mutex mutex_;
  PortalResponse* response_ = nullptr;  // while wait awaits the portal
  std::optional<Result<Grant>> answer_;
  bool abandoned_ = false;
};

DesktopInhibitor::DesktopInhibitor(QDBusConnection bus, std::chrono::milliseconds answerTimeout)
    : bus_(std::move(bus)), answerTimeout_(answerTimeout), lateGrants_(PortalLateGrants::make(bus_)) {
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
