// The device token refresh: the cloud trades the current bearer token for a
// fresh one, which the link uses from its next websocket session on and
// which is stored (sealed) for the next start. A failure before a fresh
// token is read keeps the old one. The answer also tells the link whether
// the cloud itself takes or refuses the token, which a refused dial alone
// cannot (the refusal may come from something in front of the cloud).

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
  // This refresh answers whatever the link asked for until now.
  refreshWanted_ = false;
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
    client_.RefreshAnswered(token, answer->status);
    log_.warn("token refresh: non-2xx", {{"status", answer->status}});
    return;
  }
  auto fresh = decodeToken(answer->body);
  if (!fresh) {
    log_.warn("token refresh: decode response", {{"err", fresh.error()}});
    return;
  }
  client_.RefreshAnswered(token, answer->status);
  if (*fresh == token) return;
  // The link takes the fresh token before it is stored: the cloud may have
  // retired the old one already, and a dial with it during a slow write
  // would be refused. After a failed write the fresh token stays in use,
  // unstored until a later refresh stores its successor.
  client_.SetToken(*fresh);
  // The token the link holds is this device's (the start-up drops another
  // device's), and so is the one it is traded for.
  enckey::StoreMeta meta(store_);
  if (auto stored = bootstrap::StoreDeviceToken(meta, *fresh, deviceID_); !stored) {
    log_.warn("token refresh: persist", {{"err", stored.error()}});
    return;
  }
  log_.info("device token refreshed");
}

}  // namespace tessal::sync
