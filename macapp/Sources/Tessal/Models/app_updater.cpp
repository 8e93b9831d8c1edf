#include "Models/app_updater.h"

#include <QStringList>
#include <algorithm>
#include <string_view>

#include "Core/strict_json.h"
#include "Core/user_text.h"
#include "Net/cloud_address.h"

namespace tessal::app {

namespace {

using namespace std::chrono;

bool isDigits(const QString& text) {
  return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c >= '0' && c <= '9'; });
}

// Both decimal digits of any length: longer is greater once leading zeros
// are gone, so no number overflows.
int compareDigits(QString a, QString b) {
  while (a.size() > 1 && a.front() == '0') a.remove(0, 1);
  while (b.size() > 1 && b.front() == '0') b.remove(0, 1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

bool isDigit(QChar c) { return c >= '0' && c <= '9'; }

int sign(int order) { return (order > 0) - (order < 0); }

// Runs of digits (by value) and runs of anything else (by UTF-16 code
// unit), one after the other; a digit run sorts before a text run at the
// same place, and a suffix that is a prefix of another sorts first. Each
// step is a total order, so the whole is one.
int compareRuns(QStringView a, QStringView b) {
  qsizetype i = 0;
  qsizetype j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitsA = isDigit(a[i]);
    const bool digitsB = isDigit(b[j]);
    if (digitsA != digitsB) return digitsA ? -1 : 1;
    qsizetype endA = i;
    qsizetype endB = j;
    while (endA < a.size() && isDigit(a[endA]) == digitsA) ++endA;
    while (endB < b.size() && isDigit(b[endB]) == digitsB) ++endB;
    const QString runA = a.sliced(i, endA - i).toString();
    const QString runB = b.sliced(j, endB - j).toString();
    const int order = digitsA ? compareDigits(runA, runB) : sign(runA.compare(runB));
    if (order != 0) return order;
    i = endA;
    j = endB;
  }
  return sign(static_cast<int>(a.size() - i) - static_cast<int>(b.size() - j));
}

// One dot-separated part: its leading number (none for a part that starts
// with anything else) and what follows it, a pre-release mark such as
// "rc1" or "-beta".
struct VersionPart {
  QString number;
  QString suffix;
};

VersionPart versionPart(const QString& text) {
  qsizetype n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return {text.first(n), text.sliced(n)};
}

int comparePart(const VersionPart& a, const VersionPart& b) {
  // A part without a number sorts below every numbered one.
  if (a.number.isEmpty() != b.number.isEmpty()) return a.number.isEmpty() ? -1 : 1;
  if (!a.number.isEmpty()) {
    if (int order = compareDigits(a.number, b.number); order != 0) return sign(order);
  }
  // A release sorts above its pre-releases.
  if (a.suffix.isEmpty() != b.suffix.isEmpty()) return a.suffix.isEmpty() ? 1 : -1;
  return compareRuns(a.suffix, b.suffix);
}

}  // namespace

int compareDotted(const QString& a, const QString& b) {
  const QStringList left = a.split('.');
  const QStringList right = b.split('.');
  for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
    // A missing or empty part counts as "0" ("1.4" == "1.4.0").
    const QString l = i < left.size() && !left[i].isEmpty() ? left[i] : QStringLiteral("0");
    const QString r = i < right.size() && !right[i].isEmpty() ? right[i] : QStringLiteral("0");
    if (int order = comparePart(versionPart(l), versionPart(r)); order != 0) return order;
  }
  return 0;
}

namespace {

struct FeedEntry {
  QString version;
  QString build;
  QString url;
};

Result<FeedEntry> decodeFeed(const QByteArray& body) {
  auto json = strict::parseObject(std::string_view(body.constData(), static_cast<size_t>(body.size())));
  if (!json) return std::unexpected(json.error());
  auto version = strict::string(*json, "version");
  if (!version) return std::unexpected(version.error());
  auto build = strict::optString(*json, "build");
  if (!build) return std::unexpected(build.error());
  auto url = strict::string(*json, "url");
  if (!url) return std::unexpected(url.error());
  if (version->empty()) return fail("key \"version\": empty");
  return FeedEntry{QString::fromStdString(*version), QString::fromStdString(build->value_or("")),
                   QString::fromStdString(*url)};
}

bool storedSwitch(const UserDefaults& defaults, const char* key, bool fallback) {
  auto value = defaults.value(key);
  const bool* on = value ? std::get_if<bool>(&*value) : nullptr;
  return on ? *on : fallback;
}

// True when the setting changed: a store that fails keeps the old value.
bool changeSwitch(UserDefaults& defaults, const char* key, bool fallback, bool on) {
  if (storedSwitch(defaults, key, fallback) == on) return false;
  (void)defaults.set(key, on);
  return storedSwitch(defaults, key, fallback) == on;
}

// Only an https page is ever opened; a feed naming another scheme is shown
// without a link.
QUrl securePage(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty()) return {};
  return url;
}

}  // namespace

bool isNewerRelease(const QString& currentVersion, const QString& currentBuild, const QString& feedVersion,
                    const QString& feedBuild) {
  if (isDigits(currentBuild) && isDigits(feedBuild)) return compareDigits(feedBuild, currentBuild) > 0;
  return compareDotted(feedVersion, currentVersion) > 0;
}

AppUpdater::AppUpdater(Environment env, QObject* parent) : QObject(parent), env_(std::move(env)) {}

AppUpdater::~AppUpdater() { stopAutomaticChecks(); }

void AppUpdater::start() {
  if (started_) return;
  started_ = true;
  updateCanCheck();
  scheduleAutomaticCheck();
}

bool AppUpdater::feedUsable() const { return isHttpAddress(env_.feedURL) && !addressRefusal(env_.feedURL); }

void AppUpdater::updateCanCheck() {
  const bool can = started_ && !checking_ && feedUsable();
  if (can == canCheck_) return;
  canCheck_ = can;
  emit canCheckForUpdatesChanged();
}

void AppUpdater::openDownloadPage() {
  if (result_ == Result::newer && !downloadPage_.isEmpty()) env_.urlOpener.open(downloadPage_);
}

bool AppUpdater::automaticallyChecksForUpdates() const { return storedSwitch(env_.defaults, kAutomaticChecksKey, true); }

void AppUpdater::setAutomaticallyChecksForUpdates(bool on) {
  if (!changeSwitch(env_.defaults, kAutomaticChecksKey, true, on)) return;
  emit automaticallyChecksForUpdatesChanged();
  scheduleAutomaticCheck();
}

QString AppUpdater::resultName() const {
  switch (result_) {
    case Result::none: return {};
    case Result::upToDate: return QStringLiteral("upToDate");
    case Result::newer: return QStringLiteral("newer");
    case Result::failed: return QStringLiteral("failed");
  }
  return {};
}

void AppUpdater::check(bool userInitiated) {
  if (checking_) return;
  checking_ = true;
  updateCanCheck();
  const auto now = duration_cast<seconds>(env_.scheduler.wallNow().time_since_epoch()).count();
  (void)env_.defaults.set(kLastCheckKey, static_cast<int64_t>(now));
  runCheck(userInitiated, alive_.token());
}

Task<void> AppUpdater::runCheck(bool userInitiated, Cancel alive) {
  CloudRequest request;
  request.url = env_.feedURL;
  request.headers = {{"Accept", "application/json"}};
  Task<CloudOutcome> sent = env_.transport.send(std::move(request));
  CloudOutcome answer = co_await sent;
  if (alive.cancelled()) co_return;
  finish(outcomeOf(answer), userInitiated);
}

AppUpdater::Outcome AppUpdater::outcomeOf(const CloudOutcome& answer) const {
  if (answer.kind == CloudOutcome::Kind::transportFailure) return {Result::failed, {}, {}, answer.failure};
  if (answer.kind == CloudOutcome::Kind::notHttp) {
    return {Result::failed, {}, {}, userText("The update feed did not answer over HTTP.")};
  }
  if (answer.status < 200 || answer.status > 299) {
    return {Result::failed, {}, {}, userText("The update feed answered with HTTP status %1.").arg(answer.status)};
  }
  auto feed = decodeFeed(answer.body);
  if (!feed) {
    return {Result::failed, {}, {},
            userText("The update feed could not be read: %1").arg(QString::fromStdString(feed.error().message()))};
  }
  if (!isNewerRelease(env_.currentVersion, env_.currentBuild, feed->version, feed->build)) {
    return {Result::upToDate, {}, {}, {}};
  }
  return {Result::newer, feed->version, securePage(feed->url), {}};
}

void AppUpdater::finish(const Outcome& outcome, bool userInitiated) {
  result_ = outcome.result;
  newerVersion_ = outcome.newerVersion;
  downloadPage_ = outcome.downloadPage;
  failure_ = outcome.failure;
  checking_ = false;
  emit resultChanged();
  updateCanCheck();
  emit checkFinished(userInitiated);
}

// From the last check's time: due now when it is a day old or never
// happened, and never later than a day away (a clock set back).
std::chrono::nanoseconds AppUpdater::untilAutomaticCheck() const {
  const int64_t last = env_.defaults.integer(kLastCheckKey);
  if (last <= 0) return nanoseconds::zero();
  const auto due = system_clock::time_point(seconds(last)) + kCheckInterval;
  const auto wait = due - env_.scheduler.wallNow();
  return std::clamp<nanoseconds>(wait, nanoseconds::zero(), kCheckInterval);
}

void AppUpdater::scheduleAutomaticCheck() {
  stopAutomaticChecks();
  if (!started_ || !feedUsable() || !automaticallyChecksForUpdates()) return;
  scheduleAutomaticCheck(untilAutomaticCheck());
}

void AppUpdater::scheduleAutomaticCheck(std::chrono::nanoseconds wait) {
  automaticTimer_ = env_.scheduler.addTimer(env_.scheduler.continuousNow() + wait, [this] {
    automaticTimer_ = 0;
    // A check the user made meanwhile moves the next one on; after a check
    // the next is a day away even when its time could not be stored.
    auto next = untilAutomaticCheck();
    if (next == nanoseconds::zero()) {
      check(false);
      next = kCheckInterval;
    }
    scheduleAutomaticCheck(next);
  });
}

void AppUpdater::stopAutomaticChecks() {
  if (automaticTimer_ != 0) env_.scheduler.removeTimer(automaticTimer_);
  automaticTimer_ = 0;
}

}  // namespace tessal::app
