// The device token refresh: the cloud trades the current bearer token for a
// fresh one, which is stored (sealed) and used from the next websocket
// session on. Any failure keeps the old token.

#include <fmt/format.h>

#include "agent/internal/bootstrap/bootstrap.h"
#include "agent/internal/enckey/store_meta.h"
#include "agent/internal/sync/syncer.h"
#include "common/httpclient.h"
#include "common/json.h"

namespace tessal::sync {

namespace {

constexpr std::string_view kRefreshPath = "/auth/device/refresh";
constexpr auto kRefreshTimeout = std::chrono::seconds(15);
// A token answer is a few hundred bytes.
constexpr size_t kMaxAnswerBytes = 1 << 20;

Result<std::string> decodeToken(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  if (auto ok = json::expectObject(*doc, "sync.refreshResponse"); !ok) return fail(ok.error());
  auto token = json::getString(*doc, "device_token");
  if (!token) return fail(token.error());
  if (!*token || (*token)->empty()) return fail("empty device_token");
  return **token;
}

}  // namespace

void Syncer::refreshDeviceToken(std::stop_token stop) {
  const std::string token = client_.Token();
  if (token.empty()) return;

  std::string base = client_.BaseURL();
  while (base.ends_with('/')) base.pop_back();
  httpclient::Request request;
  request.method = "POST";
  request.url = base + std::string(kRefreshPath);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};

  auto target = httpclient::parseUrl(request.url);
  if (!target) {
    log_.warn("token refresh: build request", {{"err", target.error()}});
    return;
  }
  // The token is a credential: it goes only over https or to this machine.
  if (!httpclient::safeForCredentials(*target)) {
    log_.warn("token refresh: request failed",
              {{"err", fmt::format("refusing to send the device token over plaintext {}:// to remote host {} (use https)",
                                   target->scheme, quote(target->host))}});
    return;
  }

  auto answer = httpclient::send(request, {.timeout = kRefreshTimeout, .maxBodyBytes = kMaxAnswerBytes}, stop);
  if (!answer) {
    log_.warn("token refresh: request failed", {{"err", answer.error()}});
    return;
  }
  if (answer->status < 200 || answer->status > 299) {
    log_.warn("token refresh: non-2xx", {{"status", answer->status}});
    return;
  }
  auto fresh = decodeToken(answer->body);
  if (!fresh) {
    log_.warn("token refresh: decode response", {{"err", fresh.error()}});
    return;
  }
  if (*fresh == token) return;
  // The token the link holds is this device's (the start-up drops another
  // device's), and so is the one it is traded for.
  enckey::StoreMeta meta(store_);
  if (auto stored = bootstrap::StoreDeviceToken(meta, *fresh, deviceID_); !stored) {
    log_.warn("token refresh: persist", {{"err", stored.error()}});
    return;
  }
  client_.SetToken(std::move(*fresh));
  log_.info("device token refreshed");
}

}  // namespace tessal::sync
