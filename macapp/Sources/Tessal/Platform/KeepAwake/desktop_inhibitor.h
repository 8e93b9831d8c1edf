#pragma once
// Keeps the machine awake through the desktop's own inhibitor on the session
// bus. A desktop's automatic suspend is asked for by the user's own session,
// and logind lets that pass a lock the same user holds: only the desktop's
// inhibitor stops it. The first of these on the bus that grants a hold
// takes it:
//   1. the portal, org.freedesktop.portal.Inhibit (suspend and idle),
//      granted once the Response of the request it returns reports
//      success (its backend may still refuse after the answer), released
//      by Close on that request; a request given up on (no answer in
//      time) is closed, and closed again should it be granted later;
//   2. GNOME's session, org.gnome.SessionManager.Inhibit, released by
//      Uninhibit with its cookie;
//   3. org.freedesktop.PowerManagement.Inhibit, released by UnInhibit.
// Each drops our holds by itself when the app leaves the bus. A holder that
// leaves the bus takes its hold with it: the hold is then forgotten (its
// cookie could name another's hold at a successor) and the change
// reported. Main thread only, except PendingHold::wait.

#include <QDBusConnection>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Platform/KeepAwake/inhibitor.h"

class QDBusServiceWatcher;

namespace tessal::app {

class PortalLateGrants;

class DesktopInhibitor final : public Inhibitor {
 public:
  // The granting service on the bus and how its hold is released.
  struct Grant {
    enum class Way { portal, gnomeSession, powerManagement };
    Way way;
    QString owner;    // the unique name that granted it
    QString request;  // the portal's request object
    uint32_t cookie = 0;
  };

  // bus: the session bus (a test's own); not connected: nothing can hold.
  explicit DesktopInhibitor(QDBusConnection bus, std::chrono::milliseconds answerTimeout = std::chrono::seconds(3));
  // Releases every hold.
  ~DesktopInhibitor() override;
  DesktopInhibitor(const DesktopInhibitor&) = delete;
  DesktopInhibitor& operator=(const DesktopInhibitor&) = delete;

  // Errors: "no session bus", "no desktop inhibitor on the session bus",
  // "the desktop's inhibitor left the bus", or each one's refusal joined by
  // ", ": "the desktop (portal) has no inhibitor" (the interface is not
  // there), "... did not answer", "... refused" (the portal's Response),
  // "... refused (<its error>)".
  [[nodiscard]] Result<uint32_t> hold(const std::string& why) override;
  void release(uint32_t id) override;
  // One of the three has an owner on the bus or can be started by it.
  bool keepsAwake() const override { return !present_.empty(); }
  // "the desktop (portal)", "the desktop (GNOME session)", "the desktop
  // (PowerManagement)".
  std::string heldBy(uint32_t id) const override;
  std::string obeyedBy() const override { return "the desktop's own automatic suspend"; }
  std::string awakeStep() const override { return "turn off automatic suspend in the desktop's power settings"; }
  // Asks in wait, off the main thread.
  std::unique_ptr<PendingHold> begin(const std::string& why) override;

 private:
  class Asking;
  Result<uint32_t> keep(Grant grant);
  void ownerChanged(const QString& name, const QString& newOwner);

  QDBusConnection bus_;
  std::chrono::milliseconds answerTimeout_;
  std::shared_ptr<PortalLateGrants> lateGrants_;
  std::map<uint32_t, Grant> grants_;
  uint32_t lastId_ = 0;
  std::set<QString> present_;      // the three names that answer now
  std::set<QString> activatable_;  // those the bus starts when asked
  std::unique_ptr<QDBusServiceWatcher> watcher_;
};

}  // namespace tessal::app
