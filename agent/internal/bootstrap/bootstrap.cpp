/*
 * Gets the agent a device token. A token already stored for this device is reused. Otherwise the
 * install token from the config is POSTed to the cloud's /auth/rpi-device endpoint, and the
 * returned device token is stored together with the device ID it was issued for. Failures of the
 * exchange itself still hand back the install token alongside the error. Store failures after a
 * successful exchange give no token at all. On success the install token is cleared from the
 * caller's config.
 */
#include "agent/internal/bootstrap/bootstrap.h"

#include <ctime>

#include <fmt/format.h>

#include "agent/internal/store/errors.h"
#include "common/httpclient.h"
#include "common/json.h"
#include "common/text_preview.h"
#include "common/trim_space.h"

namespace tessal::bootstrap {
namespace {

// The cloud's error answer may be large (up to the client's 8 MiB body
// limit); the error text, which is logged, keeps only its start.
constexpr size_t kErrorBodyPreviewBytes = 256;

// Builds an outcome with no token at all; used when the store itself fails.
Outcome noToken(Error err) { return {std::nullopt, std::move(err)}; }

// Leaves the JWT empty and returns the config's install token as Bootstrap, so the caller keeps a
// credential while the error is reported.
Outcome installTokenOnly(const config::Config& cfg, Error err) {
  return {Token{.JWT = {}, .Bootstrap = cfg.server.AuthToken}, std::move(err)};
}

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// RFC 3339 in UTC with whole seconds: 2024-05-01T12:00:00Z.
std::string utcSeconds(Clock::WallTime t) {
  // Works from unixSeconds, so any fraction of a second is dropped.
  std::time_t secs = unixSeconds(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // The 20-character result plus its NUL fits in 32 bytes.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The device token of a 2xx answer.
Result<std::string> decodeAnswer(std::string_view body, std::string& deviceID) {
  // Fails on text that is not JSON, on a non-object and on fields of the wrong type. Missing
  // fields become empty strings through value_or, and the caller rejects an empty token. The
  // device ID is used only for logging.
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  if (auto st = json::expectObject(*doc, "bootstrap.rpiDeviceResponse"); !st) return fail(st.error());
  auto token = json::getString(*doc, "device_token");
  if (!token) return fail(token.error());
  auto id = json::getString(*doc, "device_id");
  if (!id) return fail(id.error());
  deviceID = id->value_or("");
  return token->value_or("");
}

// The stored device token when it was issued for this device, else empty.
// Another device's token is dropped, so that it is not taken up again later.
Result<std::string> storedTokenFor(const logging::Logger& log, enckey::MetaStore& meta, const std::string& deviceID) {
  // Not found means no token; any other store error is passed up.
  auto stored = meta.GetMeta(kDeviceJWTMeta);
  if (!stored && !is(stored.error(), store::ErrNotFound)) return fail(wrap("read device_jwt", stored.error()));
  if (!stored || stored->empty()) return std::string();
  auto owner = meta.GetMeta(kDeviceJWTDeviceMeta);
  if (!owner && !is(owner.error(), store::ErrNotFound)) return fail(wrap("read device_jwt_device_id", owner.error()));
  // A missing owner counts as empty, so a token with no recorded device is dropped too.
  const std::string issuedFor = owner ? *owner : "";
  if (!issuedFor.empty() && issuedFor == deviceID) return std::move(*stored);
  log.info("stored device token is for another device; dropping it",
           {{"token_device_id", issuedFor}, {"device_id", deviceID}});
  // Clears the token by writing an empty string, which the check above treats as no token.
  if (auto st = meta.SetMeta(kDeviceJWTMeta, ""); !st) return fail(wrap("drop device_jwt", st.error()));
  return std::string();
}

}  // namespace

Status StoreDeviceToken(enckey::MetaStore& meta, const std::string& token, const std::string& deviceID) {
  if (auto st = meta.SetMeta(kDeviceJWTMeta, token); !st) return fail(wrap("persist device_jwt", st.error()));
  if (auto st = meta.SetMeta(kDeviceJWTDeviceMeta, deviceID); !st) {
    return fail(wrap("persist device_jwt_device_id", st.error()));
  }
  return {};
}

Outcome Run(std::stop_token stop, const logging::Logger& log, enckey::MetaStore& meta, config::Config& cfg,
            std::string_view agentVersion, const Clock& clock, const Options& options) {
  // A stored token for this device wins, and no request is made.
  auto stored = storedTokenFor(log, meta, cfg.server.DeviceID);
  if (!stored) return noToken(stored.error());
  if (!stored->empty()) {
    log.debug("device jwt loaded from store");
    return {Token{.JWT = std::move(*stored), .Bootstrap = {}}, std::nullopt};
  }

  const auto& server = cfg.server;
  // All three settings are needed for the exchange; with any one missing the outcome is an empty
  // Token and ErrSkipped.
  if (server.URL.empty() || server.DeviceID.empty() || server.AuthToken.empty()) {
    log.info("bootstrap skipped (incomplete server config)", {{"have_url", !server.URL.empty()},
                                                               {"have_device_id", !server.DeviceID.empty()},
                                                               {"have_token", !server.AuthToken.empty()}});
    (void)meta.SetMeta(kStateMeta, "skipped");  // only informative; the outcome is the same
    return {Token{}, Error(ErrSkipped)};
  }

  const std::string base = trimTrailingSlashes(server.URL);
  const std::string endpoint = base + "/auth/rpi-device";
  auto url = httpclient::parseUrl(endpoint);
  if (!url) return noToken(wrap("build request", url.error()));
  nlohmann::ordered_json body;
  body["agent_version"] = std::string(agentVersion);
  body["device_id"] = server.DeviceID;
  body["install_token"] = server.AuthToken;
  // The body comes from ordered_json, so its keys keep the order set above.
  httpclient::Request request{"POST", endpoint,
                              {{"Content-Type", "application/json"}, {"User-Agent", "tessal-agent/0.1 bootstrap"}},
                              json::encode(body)};

  // Userinfo in the URL is redacted before logging.
  log.info("bootstrap: exchanging install token", {{"url", httpclient::redactUserinfo(endpoint)}});
  // Plain http is allowed only for a URL that safeForCredentials accepts. The refusal returns
  // before anything is sent.
  if (url->scheme == "http" && !httpclient::safeForCredentials(*url)) {
    return installTokenOnly(
        cfg, Error(fmt::format("rpi-device: refusing to send the install token to {} over plain http "
                               "(use https or a loopback host)",
                               quote(url->host))));
  }
  httpclient::Options httpOptions;
  httpOptions.timeout = options.timeout;
  // The stop token lets the caller cancel the request.
  auto answer = httpclient::send(request, httpOptions, stop);
  if (!answer) return installTokenOnly(cfg, wrap("rpi-device", answer.error()));
  // A non-2xx answer puts its status and the first 256 bytes of the trimmed body into the error.
  if (answer->status < 200 || answer->status > 299) {
    return installTokenOnly(
        cfg, Error(fmt::format("rpi-device: HTTP {}: {}", answer->status,
                               textPreview(trimSpace(answer->body), kErrorBodyPreviewBytes))));
  }
  std::string cloudDeviceID;
  auto token = decodeAnswer(answer->body, cloudDeviceID);
  if (!token) return installTokenOnly(cfg, wrap("decode response", token.error()));
  if (token->empty()) return installTokenOnly(cfg, Error("rpi-device: empty device_token in response"));

  // The token and its device ID are stored before the state entries. A failure in any of these
  // writes yields no token.
  if (auto st = StoreDeviceToken(meta, *token, server.DeviceID); !st) return noToken(st.error());
  if (auto st = meta.SetMeta(kStateMeta, "ok"); !st) return noToken(wrap("persist bootstrap_state", st.error()));
  if (auto st = meta.SetMeta(kBootstrappedAtMeta, utcSeconds(clock.now())); !st) {
    return noToken(wrap("persist bootstrapped_at", st.error()));
  }
  log.info("bootstrap complete", {{"device_id", cloudDeviceID}});
  // Clears the install token in the caller's config once it has been exchanged for a device token.
  cfg.server.AuthToken.clear();
  return {Token{.JWT = std::move(*token), .Bootstrap = {}}, std::nullopt};
}

}  // namespace tessal::bootstrap
