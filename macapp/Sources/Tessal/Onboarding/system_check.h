#pragma once
// The set-up's check of this computer: its facts as rows, whether it can
// run the system (the platform table of Platform/system_requirement.h),
// whether this user can use the host's Docker Engine, and the two soft
// warnings (a laptop, less than 16 GB of memory) that the user acknowledges
// once per user; the acknowledgements live in the settings store and are
// never reset. The facts are the ones the set-up gathered when it began;
// they do not change. The engine is checked then and again on "Check
// again": the user may start or install it meanwhile. Main thread only.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <vector>

#include "Core/user_defaults.h"
#include "Platform/docker_engine.h"
#include "Platform/mac_info.h"

namespace tessal::app {

class SystemCheck : public QObject {
  Q_OBJECT
  // Each row: {label, value, symbol}.
  Q_PROPERTY(QVariantList rows READ rowsValue NOTIFY changed)
  // Each notice: {id, tone, symbol, text, command, ackTitle}; ackTitle is
  // "" for a notice without a button, command "" for one without a command
  // to run.
  Q_PROPERTY(QVariantList notices READ noticesValue NOTIFY changed)
  Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)

 public:
  static constexpr const char* kLaptopAckKey = "tessal.ack.laptop";
  static constexpr const char* kLowRamAckKey = "tessal.ack.lowram";
  // Memory below this many GiB is low: a 16 GB machine reports a little less.
  static constexpr double kLowMemoryBelowGB = 15.5;

  struct Row {
    QString label;
    QString value;
    QString symbol;
  };
  enum class NoticeId { unsupported, engine, laptop, lowMemory };
  struct Notice {
    NoticeId id;
    QString tone;  // "bad" or "warning"
    QString symbol;
    QString text;
    QString ackTitle;
    QString command;  // the one command that helps, to run in a terminal
  };
  using EngineProbe = std::function<EngineStatus()>;

  // engine: asked now and on each "Check again"; none: not checked.
  SystemCheck(MacInfo info, UserDefaults& defaults, EngineProbe engine = {}, QObject* parent = nullptr);

  bool isSupported() const;
  // Whether this user can use the engine (true when it is not checked).
  bool engineUsable() const;
  bool isLaptop() const;
  bool hasLowMemory() const;
  bool canContinue() const;

  std::vector<Row> rows() const;
  // Unsupported first, then the engine, then the laptop, then memory.
  std::vector<Notice> notices() const;

  // "Understood" on the laptop or memory notice (by the id in `notices`).
  // The acknowledgement holds for this set-up even when the settings store
  // cannot keep it. On the engine's notice: "Check again".
  Q_INVOKABLE void acknowledge(const QString& id);
  void acknowledge(NoticeId id);

  QVariantList rowsValue() const;
  QVariantList noticesValue() const;

 signals:
  void changed();

 private:
  void checkEngine();

  MacInfo info_;
  UserDefaults& defaults_;
  EngineProbe engineProbe_;
  EngineStatus engine_;
  bool laptopAcked_;
  bool lowRamAcked_;
};

}  // namespace tessal::app
