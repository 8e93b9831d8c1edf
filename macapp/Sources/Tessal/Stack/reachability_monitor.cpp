/*
 * Decides whether the internet is reachable by combining a path monitor's reports with a GET probe
 * repeated in a coroutine loop. start() starts the path monitor once and the probe loop once. Path
 * reports are posted to the scheduler and applied by applyPath, while probe results go through
 * applyProbe. Both paths end in setOnline, which calls onChange. A CancelScope's tokens stop both
 * the posted path updates and the loop once the monitor is destroyed.
 */
#include "Stack/reachability_monitor.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <cstdlib>

#include "Net/cloud_address.h"
#include "Net/loopback_bypassing_proxies.h"
#include "Net/reply_finished.h"
#include "Platform/netlink_path_monitor.h"

namespace tessal::app {

using namespace std::chrono_literals;

// The setting is parsed in strict mode; if it is unparsable, or not an http(s) address with a
// host, it is ignored and the address built in at compile time is used.
QUrl ReachabilityMonitor::probeURLFrom(const std::optional<std::string>& setting) {
  if (setting) {
    QUrl url(QString::fromStdString(*setting), QUrl::StrictMode);
    if (isHttpAddress(url)) return url;
  }
  return QUrl(QStringLiteral(TESSAL_APP_CONNECTIVITY_URL), QUrl::StrictMode);
}

// The built-in address in an unconfigured build lies under a reserved invalid host, so this is
// false only for that address or for a non-http one.
bool ReachabilityMonitor::isConfiguredProbe(const QUrl& url) {
  return isHttpAddress(url) && !isReservedInvalidHost(url.host());
}

QUrl ReachabilityMonitor::configuredProbeURL() {
  const char* value = std::getenv("TESSAL_CONNECTIVITY_URL");
  // An unset environment variable becomes nullopt, so it falls back to the built-in address in the
  // same way as an unusable value.
  return probeURLFrom(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

ReachabilityMonitor::ReachabilityMonitor(Environment env)
    : env_(std::move(env)),
      // Deleted on a later turn of the loop: the last owner may be a probe
      // resumed from inside one of the session's replies.
      session_(new QNetworkAccessManager, [](QNetworkAccessManager* session) { session->deleteLater(); }) {
  // Tests pass their own path monitor; otherwise the netlink one is made here, so env_.pathMonitor
  // is never null after construction.
  if (!env_.pathMonitor) env_.pathMonitor = std::make_unique<NetlinkPathMonitor>();
  // The session takes ownership of the proxy factory, as QNetworkAccessManager does for any
  // factory set on it.
  session_->setProxyFactory(new LoopbackBypassingProxies);
}

ReachabilityMonitor::~ReachabilityMonitor() = default;

void ReachabilityMonitor::start() {
  if (!pathStarted_) {
    pathStarted_ = true;
    Scheduler& scheduler = env_.scheduler;
    // The handler may be called off the main thread, so it only posts. The cancel token makes a
    // post that runs after the monitor is gone do nothing.
    env_.pathMonitor->start([&scheduler, cancel = scope_.token(), this](bool satisfied) {
      scheduler.post([cancel, this, satisfied] {
        if (!cancel.cancelled()) applyPath(satisfied);
      });
    });
  }
  // Called on every start(); startProbe returns at once once the loop exists, so a second start
  // leaves a single loop.
  startProbe();
}

void ReachabilityMonitor::startProbe() {
  if (probeTask_) return;
  probeTask_ = probeLoop(scope_.token());
}

Task<void> ReachabilityMonitor::probeLoop(Cancel cancel) {
  while (!cancel.cancelled()) {
    // The session is passed as a shared_ptr copy, so the probe keeps it alive even if the monitor
    // is destroyed while the request runs.
    Task<bool> probing = probe(session_, env_.probeURL, env_.probeTimeout, env_.anyStatusCounts);
    bool reached = co_await probing;
    // The monitor may have been destroyed during the probe; returning here keeps applyProbe from
    // touching it.
    if (cancel.cancelled()) co_return;
    applyProbe(reached);
    // The pause is chosen after applying the result: a failure that has just turned the verdict
    // offline already waits 6 s, not 20 s.
    const auto pause = isOnline_ ? 20s : 6s;
    bool slept = co_await env_.scheduler.sleepFor(pause, cancel);
    if (!slept) co_return;
  }
}

Task<bool> ReachabilityMonitor::probe(std::shared_ptr<QNetworkAccessManager> session, QUrl url,
                                      std::chrono::milliseconds timeout, bool anyStatusCounts) {
  // Checked before any request, so a probe of a ".invalid" host finishes without a name lookup and
  // without the event loop running.
  if (!isHttpAddress(url) || isReservedInvalidHost(url.host())) co_return false;
  QNetworkRequest request(url);
  request.setTransferTimeout(static_cast<int>(timeout.count()));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // Every redirect is followed, to plain http too: nothing secret travels.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  QNetworkReply* reply = session->get(request);
  QObject::connect(reply, &QNetworkReply::redirected, reply, &QNetworkReply::redirectAllowed);
  co_await ReplyFinished{reply};
  // Qt's codes below 200 are connection, TLS, proxy and time-out failures;
  // the others come with the status that caused them.
  const bool transportFailed =
      reply->error() != QNetworkReply::NoError && reply->error() < QNetworkReply::ContentAccessDenied;
  // Invalid when no HTTP answer arrived; that case fails the probe below, even with
  // anyStatusCounts.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  reply->deleteLater();
  if (transportFailed || !status.isValid()) co_return false;
  // With anyStatusCounts, any HTTP status counts. For example, a 404 maps to ContentNotFoundError,
  // which is above ContentAccessDenied and so is not a transport failure; it counts only when
  // anyStatusCounts is set.
  co_return anyStatusCounts || (status.toInt() >= 200 && status.toInt() <= 399);
}

void ReachabilityMonitor::applyPath(bool satisfied) {
  if (satisfied != pathSatisfied_) {
    pathSatisfied_ = satisfied;
    if (onNetworkChange) onNetworkChange(satisfied);
  }
  // A satisfied path alone never turns the verdict online: a probe must.
  if (!satisfied && isOnline_) setOnline(false);
}

// Worked sequence while online on a satisfied path: a first failure raises the count to 1 and
// keeps the verdict, a second raises it to 2 and goes offline. A success resets the count but
// turns the verdict online only when the path is satisfied.
void ReachabilityMonitor::applyProbe(bool reached) {
  if (reached) {
    consecutiveFailures_ = 0;
    if (pathSatisfied_ && !isOnline_) setOnline(true);
    return;
  }
  ++consecutiveFailures_;
  if (isOnline_ && (!pathSatisfied_ || consecutiveFailures_ >= 2)) setOnline(false);
}

// Calls onChange unconditionally; both callers check that the value actually changes first.
void ReachabilityMonitor::setOnline(bool online) {
  isOnline_ = online;
  if (onChange) onChange(online);
}

}  // namespace tessal::app
