/*
 * Serves the admin routes that list, pin and unpin user keys in the folder named by
 * Deps::userKeysDir, and answers 503 when that folder is unset. Pin and unpin use decodeField to
 * take one text member from a JSON body and pass it to the signedmut store. They then record an
 * audit entry with the outcome, and after a success call keyCountAfterChange, so the reported
 * keyCount is taken after the change. Listing reads the folder directly and passes load problems
 * through as messages rather than failing.
 */
#include "agent/internal/ipc/user_key_routes.h"

#include <fmt/format.h>

#include "agent/internal/ipc/body.h"
#include "agent/internal/ipc/reply.h"
#include "agent/internal/signedmut/user_keys_dir.h"
#include "common/json_records.h"

namespace tessal::ipc {
namespace {

// Every route sends this with 503 when userKeysDir is empty, before any body is read.
constexpr std::string_view kNotConfigured = "user-keys store not configured";

// The one text member of a request record; decoder errors as they read.
Result<std::string> decodeField(const Request& req, std::string_view name, std::string_view record) {
  // The body is read with the 8192-byte kUserKeyBodyLimit; a failure here, like the object check
  // and string lookup after it, comes back unchanged for the caller to send as 400.
  auto body = decodeBody(req, kUserKeyBodyLimit);
  if (!body) return fail(body.error());
  // record names the expected record in the decoder's error, e.g. ipc.pinReq for a pin and
  // ipc.unpinReq for an unpin.
  if (auto ok = json::expectObject(*body, record); !ok) return fail(ok.error());
  std::string value;
  if (auto ok = json::assign(value, json::getString(*body, name)); !ok) return fail(ok.error());
  return value;
}

// The key count after a change: the reloaded verifier's, else the folder's.
std::pair<int, bool> keyCountAfterChange(const Deps& d) {
  // Notifying the callbacks is what reloads the verifier; without callbacks Reloaded is
  // default-constructed, and the count then comes from a fresh load of the folder below.
  AdminCallbacks::Reloaded r = d.callbacks != nullptr ? d.callbacks->notifyUserKeysChanged(d.log)
                                                      : AdminCallbacks::Reloaded{};
  if (r.reloaded) return {r.count, true};
  // Rereads the folder after the change, so the count includes a key just pinned or leaves out one
  // just removed.
  return {static_cast<int>(signedmut::LoadUserKeys(d.userKeysDir).keys.size()), false};
}

}  // namespace

Response adminListUserKeys(const Deps& d, Request&) {
  if (d.userKeysDir.empty()) return writeErr(503, kNotConfigured);
  signedmut::LoadedUserKeys loaded = signedmut::LoadUserKeys(d.userKeysDir);
  nlohmann::json keys = nlohmann::json::array();
  // Only label and fingerprint go into the reply; the key text itself is not returned.
  for (const auto& key : loaded.keys) keys.push_back({{"label", key.Label}, {"fingerprint", key.Fingerprint()}});
  nlohmann::json out{{"keys", std::move(keys)}, {"count", loaded.keys.size()}};
  // problems appears only when loading reported some, so a folder without problems gives just keys
  // and count; a non-empty problems list still answers 200.
  if (!loaded.problems.empty()) {
    nlohmann::json problems = nlohmann::json::array();
    for (const Error& problem : loaded.problems) problems.push_back(problem.message());
    out["problems"] = std::move(problems);
  }
  return writeJSON(200, out);
}

Response adminPinUserKey(const Deps& d, Request& req) {
  if (d.userKeysDir.empty()) return writeErr(503, kNotConfigured);
  auto line = decodeField(req, "public_key", "ipc.pinReq");
  if (!line) return writeErr(400, line.error());
  auto pinned = signedmut::PinUserKey(d.userKeysDir, *line);
  if (!pinned) {
    // The failed attempt has no Target, since no parsed key and so no fingerprint exists when
    // pinning fails.
    d.record({.Op = "security.user_key.pinned",
              .Result = std::string(audit::ResultError),
              .ErrorMessage = pinned.error().message()});
    return writeErr(400, pinned.error());
  }
  // Computed once and used both as the audit Target and in the reply.
  const std::string fingerprint = pinned->key.Fingerprint();
  d.record({.Op = "security.user_key.pinned",
            .Target = fingerprint,
            .Result = std::string(audit::ResultOK),
            .Params = {{"label", pinned->key.Label}, {"fingerprint", fingerprint}, {"created", pinned->added}},
            .ParamsSummary = "label=" + pinned->key.Label});
  // The count is taken only after the audit record is written, so the audit entry does not depend
  // on the reload.
  auto [count, reloaded] = keyCountAfterChange(d);
  return writeJSON(200, {{"ok", true},
                         {"created", pinned->added},
                         {"label", pinned->key.Label},
                         {"fingerprint", fingerprint},
                         {"keyCount", count},
                         {"reloaded", reloaded}});
}

Response adminUnpinUserKey(const Deps& d, Request& req) {
  if (d.userKeysDir.empty()) return writeErr(503, kNotConfigured);
  auto fingerprint = decodeField(req, "fingerprint", "ipc.unpinReq");
  if (!fingerprint) return writeErr(400, fingerprint.error());
  // The fingerprint text is passed as sent; removed is echoed into the audit params and the reply
  // as it comes back.
  auto removed = signedmut::UnpinUserKey(d.userKeysDir, *fingerprint);
  if (!removed) {
    // Unlike a failed pin, the requested fingerprint is known here and becomes the Target.
    d.record({.Op = "security.user_key.unpinned",
              .Target = *fingerprint,
              .Result = std::string(audit::ResultError),
              .ErrorMessage = removed.error().message()});
    return writeErr(400, removed.error());
  }
  d.record({.Op = "security.user_key.unpinned",
            .Target = *fingerprint,
            .Result = std::string(audit::ResultOK),
            .Params = {{"fingerprint", *fingerprint}, {"removed", *removed}},
            .ParamsSummary = fmt::format("removed={}", *removed)});
  auto [count, reloaded] = keyCountAfterChange(d);
  return writeJSON(200, {{"ok", true}, {"removed", *removed}, {"keyCount", count}, {"reloaded", reloaded}});
}

}  // namespace tessal::ipc
