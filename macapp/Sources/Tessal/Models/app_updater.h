#pragma once
// The app's update check. It only reports: it reads a small feed naming the
// newest release and says whether that is newer than the running build,
// with the release's download page. Nothing is ever downloaded or
// installed, so no code that nobody signed can run.
//
// The feed is one JSON object:
//   {"version": "1.4.0", "build": "140", "url": "https://…/download"}
//   "version"  required text, the release's version for people
//   "build"    optional text, its build number
//   "url"      required text, the page the release is downloaded from;
//              opened only when it is an https address
// Other members are ignored. The release is newer when its build is
// greater than the running one (both decimal integers), else when its
// version is greater, compared dot by dot (see isNewerRelease).
//
// The feed is fetched with a GET through CloudTransport (no credential), so
// plain http is refused off this machine and a host under ".invalid" is
// never looked up. A check is started by the user (checkForUpdates) or,
// while automatic checks are on, once a day: at start() when the last check
// is a day old or never happened, then every 24 h. The setting and the
// time of the last check are kept in the settings store. There is no
// "install automatically": nothing is ever installed.
//
// Main thread only. One per app, owned by the entry: make it, start() it,
// show UpdateDialog with it.

#include <QObject>
#include <QString>
#include <QUrl>
#include <chrono>

#include "Core/cancel.h"
#include "Core/scheduler.h"
#include "Core/user_defaults.h"
#include "Models/cloud_transport.h"
#include "Platform/url_opener.h"

namespace tessal::app {

// The order of versions: below 0, 0 or above 0 as a is older than, the same
// as or newer than b. A total order over all texts. Part by part at the
// dots, a missing or empty part counting as "0" ("1.4" == "1.4.0"): the
// leading numbers by value (of any length, "10" > "9"), then a part with a
// suffix below the same number without one ("1.9rc" < "1.9" < "1.10.0",
// "1.4.0-beta" < "1.4.0"), suffixes among themselves by their runs of
// digits (by value) and of other characters ("beta" < "rc2" < "rc10"). A
// part with no leading number sorts below any numbered one.
int compareDotted(const QString& a, const QString& b);

// Whether the feed's release is newer than the running one: by build when
// both builds are decimal integers (of any length), else by compareDotted
// of the versions.
bool isNewerRelease(const QString& currentVersion, const QString& currentBuild, const QString& feedVersion,
                    const QString& feedBuild);

class AppUpdater : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
  Q_PROPERTY(bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
                 setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged)
  // Whether this build names a feed a check may fetch at all; without one
  // the updates page says so and its controls stay off.
  Q_PROPERTY(bool hasFeed READ hasFeed CONSTANT)
  // The last check's outcome: "" before any, "upToDate", "newer" or "failed".
  Q_PROPERTY(QString result READ resultName NOTIFY resultChanged)
  Q_PROPERTY(QString newerVersion READ newerVersion NOTIFY resultChanged)
  // The newer release's page when it is an https address, else "".
  Q_PROPERTY(QString downloadPage READ downloadPageText NOTIFY resultChanged)
  Q_PROPERTY(QString failure READ failure NOTIFY resultChanged)
  Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)

 public:
  static constexpr const char* kAutomaticChecksKey = "tessal.updates.automaticChecks";        // default true
  static constexpr const char* kLastCheckKey = "tessal.updates.lastCheck";  // seconds since the epoch
  static constexpr std::chrono::hours kCheckInterval{24};

  enum class Result { none, upToDate, newer, failed };

  struct Environment {
    QUrl feedURL;  // configuredUpdateFeedURL() in the app
    QString currentVersion;  // bundleShortVersion()
    QString currentBuild;    // bundleVersion()
    UserDefaults& defaults;
    Scheduler& scheduler;
    CloudTransport& transport;
    UrlOpener& urlOpener;
  };

  explicit AppUpdater(Environment env, QObject* parent = nullptr);
  ~AppUpdater() override;

  // Makes checks possible when the feed address is one a request may go to,
  // and starts the automatic checks when they are on. Once; later calls do
  // nothing.
  void start();

  // False until start() found a usable feed address, and while a check runs.
  bool canCheckForUpdates() const { return canCheck_; }
  bool hasFeed() const { return feedUsable(); }
  // A check asked for by the user (the button, the menu item): runs even
  // before start(), never beside another check (then nothing happens).
  Q_INVOKABLE void checkForUpdates() { check(true); }
  // Opens the newer release's page, when there is one and it is https.
  Q_INVOKABLE void openDownloadPage();

  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);

  Result result() const { return result_; }
  QString resultName() const;
  const QString& newerVersion() const { return newerVersion_; }
  const QUrl& downloadPage() const { return downloadPage_; }
  QString downloadPageText() const { return downloadPage_.toString(); }
  const QString& failure() const { return failure_; }
  const QString& currentVersion() const { return env_.currentVersion; }

 signals:
  void canCheckForUpdatesChanged();
  void automaticallyChecksForUpdatesChanged();
  void resultChanged();
  void checkFinished(bool userInitiated);

 private:
  struct Outcome {
    Result result = Result::none;
    QString newerVersion;
    QUrl downloadPage;
    QString failure;
  };

  bool feedUsable() const;
  void check(bool userInitiated);
  Task<void> runCheck(bool userInitiated, Cancel alive);
  Outcome outcomeOf(const CloudOutcome& answer) const;
  void finish(const Outcome& outcome, bool userInitiated);
  void updateCanCheck();
  std::chrono::nanoseconds untilAutomaticCheck() const;
  void scheduleAutomaticCheck();
  void scheduleAutomaticCheck(std::chrono::nanoseconds wait);
  void stopAutomaticChecks();

  Environment env_;
  bool started_ = false;
  bool checking_ = false;
  bool canCheck_ = false;
  Scheduler::TimerId automaticTimer_ = 0;
  Result result_ = Result::none;
  QString newerVersion_;
  QUrl downloadPage_;
  QString failure_;
  CancelScope alive_;  // last: a check in flight ends when this goes
};

}  // namespace tessal::app
