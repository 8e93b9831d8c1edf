/*
 * Decides whether set-up may pass the system check and builds what the check screen shows. The
 * constructor reads the two stored acknowledgements and asks the engine probe once. After that,
 * canContinue, rows and notices are computed on every call from those fields and the fixed
 * MacInfo. acknowledge either asks the probe again (engine) or sets and stores the laptop or
 * memory flag, and it emits changed only when something changed, so QML rereads all three
 * properties. rowsValue and noticesValue turn the structs into QVariantMaps for QML.
 */
#include "Onboarding/system_check.h"

#include <QVariantMap>
#include <variant>

#include "Core/user_text.h"
#include "Models/traffic_format.h"
#include "Platform/system_requirement.h"

namespace tessal::app {

namespace {

// A stored value that is not a Boolean counts as not acknowledged.
bool storedFlag(const UserDefaults& defaults, const char* key) {
  // A missing key gives no value and a stored value of another type fails get_if; both read as
  // false.
  auto value = defaults.value(key);
  const bool* flag = value ? std::get_if<bool>(&*value) : nullptr;
  return flag && *flag;
}

// These names are the ids QML receives in noticesValue and sends back to acknowledge(const
// QString&), which matches against this same function.
QString idName(SystemCheck::NoticeId id) {
  switch (id) {
    case SystemCheck::NoticeId::unsupported: return QStringLiteral("unsupported");
    case SystemCheck::NoticeId::engine: return QStringLiteral("engine");
    case SystemCheck::NoticeId::laptop: return QStringLiteral("laptop");
    case SystemCheck::NoticeId::lowMemory: return QStringLiteral("lowMemory");
  }
  return {};
}

// This is the value of the Docker Engine row. For noPermission it names the user the engine
// refused, for example "Not allowed for" followed by that name.
QString engineValue(const EngineStatus& engine) {
  switch (engine.check.access) {
    case EngineAccess::usable: return userText("Ready");
    case EngineAccess::notInstalled: return userText("Not installed");
    case EngineAccess::notRunning: return userText("Not running");
    case EngineAccess::noPermission: return userText("Not allowed for %1").arg(engine.user.name);
  }
  return {};
}

}  // namespace

SystemCheck::SystemCheck(MacInfo info, UserDefaults& defaults, EngineProbe engine, QObject* parent)
    : QObject(parent),
      info_(std::move(info)),
      defaults_(defaults),
      engineProbe_(std::move(engine)),
      laptopAcked_(storedFlag(defaults, kLaptopAckKey)),
      lowRamAcked_(storedFlag(defaults, kLowRamAckKey)) {
  // Without a probe, engine_ stays default-built and is never asked again, and rows leaves out the
  // engine row.
  if (engineProbe_) engine_ = engineProbe_();
}

void SystemCheck::checkEngine() {
  if (!engineProbe_) return;
  EngineStatus now = engineProbe_();
  // If both the access and the user are the same as before, nothing shown changes, so a repeated
  // "Check again" on an unchanged engine emits no signal.
  if (now.check.access == engine_.check.access && now.user == engine_.user) return;
  engine_ = std::move(now);
  emit changed();
}

bool SystemCheck::isSupported() const { return SystemRequirement::isSupported(info_); }

bool SystemCheck::engineUsable() const { return engine_.check.access == EngineAccess::usable; }

bool SystemCheck::isLaptop() const { return SystemRequirement::isLaptop(info_); }

// The test is strictly below 15.5, so a machine reporting exactly 15.5 GiB is not low.
bool SystemCheck::hasLowMemory() const { return info_.physicalMemoryGB < kLowMemoryBelowGB; }

// Hard failures (an unsupported system or an unusable engine) block whatever has been
// acknowledged. The laptop and memory warnings block only until acknowledged, so an 8 GiB laptop
// needs both acknowledgements before this returns true.
bool SystemCheck::canContinue() const {
  if (!isSupported() || !engineUsable()) return false;
  if (isLaptop() && !laptopAcked_) return false;
  if (!hasLowMemory()) return true;
  return lowRamAcked_;
}

std::vector<SystemCheck::Row> SystemCheck::rows() const {
  std::vector<Row> out{
      {userText("Processor"), QString::fromStdString(info_.chip), QStringLiteral("cpu")},
      {userText("Memory"), userText("%1 GB").arg(wholeMemoryGB(info_.physicalMemoryGB)),
       QStringLiteral("memorychip")},
      {SystemRequirement::systemLabel(info_), SystemRequirement::systemVersion(info_), QStringLiteral("apple.logo")},
      {userText("Storage"), userText("%1 GB free").arg(TrafficFormat::fixed(info_.diskFreeGB, 0)),
       QStringLiteral("internaldrive")},
  };
  if (engineProbe_) out.push_back({userText("Docker Engine"), engineValue(engine_), QStringLiteral("shippingbox")});
  return out;
}

// The list is rebuilt from the current state on each call. An acknowledged warning is simply not
// added, so nothing ever has to be removed.
std::vector<SystemCheck::Notice> SystemCheck::notices() const {
  std::vector<Notice> out;
  if (!isSupported()) {
    out.push_back({NoticeId::unsupported, QStringLiteral("bad"), QStringLiteral("xmark.octagon.fill"),
                   SystemRequirement::unsupportedReason(info_), {}});
  }
  if (!engineUsable()) {
    // The advice supplies both the text and an optional shell command. In the aggregate order,
    // "Check again" fills ackTitle and advice.command fills command.
    const EngineAdvice advice = engineAdvice(engine_.check.access, engine_.user);
    out.push_back({NoticeId::engine, QStringLiteral("bad"), QStringLiteral("shippingbox"), advice.text(),
                   userText("Check again"), advice.command});
  }
  if (isLaptop() && !laptopAcked_) {
    out.push_back({NoticeId::laptop, QStringLiteral("warning"), QStringLiteral("laptopcomputer"),
                   userText("This is a laptop. tessal hosting works best on a computer that stays powered on and "
                            "connected — a laptop that sleeps will take your apps offline."),
                   userText("Understood")});
  }
  if (hasLowMemory() && !lowRamAcked_) {
    out.push_back({NoticeId::lowMemory, QStringLiteral("warning"), QStringLiteral("memorychip"),
                   userText("Less than 16 GB of memory. You can host lightweight apps, but heavier templates may "
                            "struggle."),
                   userText("Understood")});
  }
  return out;
}

void SystemCheck::acknowledge(NoticeId id) {
  if (id == NoticeId::engine) return checkEngine();
  // Only laptop and lowMemory map to a flag. unsupported gets nullptr and does nothing, and a
  // second acknowledgement of the same warning returns before any store write or signal.
  bool* acked = id == NoticeId::laptop ? &laptopAcked_ : id == NoticeId::lowMemory ? &lowRamAcked_ : nullptr;
  if (acked == nullptr || *acked) return;
  *acked = true;
  // A store that cannot keep it asks again in a later set-up; this one goes on.
  (void)defaults_.set(id == NoticeId::laptop ? kLaptopAckKey : kLowRamAckKey, true);
  emit changed();
}

void SystemCheck::acknowledge(const QString& id) {
  // An id matching none of these names, including "unsupported", is ignored.
  for (NoticeId known : {NoticeId::engine, NoticeId::laptop, NoticeId::lowMemory}) {
    if (id == idName(known)) acknowledge(known);
  }
}

// The keys match those documented on the Q_PROPERTY, and each read runs rows() again.
QVariantList SystemCheck::rowsValue() const {
  QVariantList list;
  for (const Row& row : rows()) {
    list.push_back(QVariantMap{{"label", row.label}, {"value", row.value}, {"symbol", row.symbol}});
  }
  return list;
}

// Each read runs notices() again, so the list always reflects the current acknowledgements and
// engine status.
QVariantList SystemCheck::noticesValue() const {
  QVariantList list;
  for (const Notice& notice : notices()) {
    list.push_back(QVariantMap{{"id", idName(notice.id)},
                               {"tone", notice.tone},
                               {"symbol", notice.symbol},
                               {"text", notice.text},
                               {"command", notice.command},
                               {"ackTitle", notice.ackTitle}});
  }
  return list;
}

}  // namespace tessal::app
