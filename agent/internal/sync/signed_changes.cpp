// Signed changes: the only way the cloud changes what the device runs. Each
// "agent:signed_mutation" is verified against the pinned user keys, applied
// to the store, audited and answered with "agent:signed_mutation_result".

#include <new>

#include <fmt/format.h>

#include "agent/internal/basicauth/credentials.h"
#include "agent/internal/basicauth/password_hash.h"
#include "agent/internal/signedmut/replay_store.h"
#include "agent/internal/sync/deadline_stop.h"
#include "agent/internal/sync/mutation_params.h"
#include "agent/internal/sync/syncer.h"
#include "common/json.h"

namespace tessal::sync {

namespace {

using Value = nlohmann::ordered_json;

// Thirty seconds from the start of handling; DeadlineStop turns this into a stop request that
// reaches dispatch and, through it, the proxy reload.
constexpr auto kSignedChangeTimeout = std::chrono::seconds(30);

struct Peeked {
  std::string op;
  std::string nonce;
};

// The op and nonce of an envelope that may not verify, only to label its
// refusal; any decoding problem leaves them empty.
Peeked peek(std::string_view envelope) {
  Peeked out;
  // Parsed with the verifier's own depth limit, so peeking never goes deeper than verification
  // would.
  auto doc = json::parse(envelope, {.maxDepth = signedmut::kMaxEnvelopeDepth});
  if (!doc) return out;
  const Value* mutation = json::field(*doc, "mutation");
  if (mutation == nullptr || !mutation->is_object()) return out;
  // Each field is copied only when it was found and holds a string, so a numeric op leaves out.op
  // empty.
  if (auto op = json::getString(*mutation, "op"); op && *op) out.op = **op;
  if (auto nonce = json::getString(*mutation, "nonce"); nonce && *nonce) out.nonce = **nonce;
  return out;
}

// Any outcome other than "ok" or "error", such as the reason code "deny_replay", is recorded as
// denied.
std::string resultOf(std::string_view outcome) {
  if (outcome == "ok") return std::string(audit::ResultOK);
  if (outcome == "error") return std::string(audit::ResultError);
  return std::string(audit::ResultDenied);
}

}  // namespace

void Syncer::SetSignedMutations(signedmut::Verifier verifier, IngressManager* ingress) {
  // The exclusive lock swaps the verifier and the ingress together, so a reader under the shared
  // lock never sees one new and the other old.
  std::unique_lock lock(verifierMu_);
  verifier_ = std::make_shared<const signedmut::Verifier>(std::move(verifier));
  ingress_ = ingress;
}

std::shared_ptr<const signedmut::Verifier> Syncer::getVerifier() const {
  // The caller keeps the shared_ptr it gets, so a verification already running goes on with its
  // verifier even if SetSignedMutations replaces it meanwhile.
  std::shared_lock lock(verifierMu_);
  return verifier_;
}

void Syncer::handleSignedMutation(std::stop_token stop, const std::vector<std::string>& args) {
  // A call without arguments is ignored: there is no audit entry and no answer.
  if (args.empty()) return;
  const std::string& raw = args.front();
  // One change may hold up the link's reader for this long at most.
  DeadlineStop bounded(clock_, kSignedChangeTimeout, std::move(stop));
  // Peeked before verification, so that an envelope which fails to parse or verify is still
  // answered and audited under its op and nonce, or under empty ones.
  const Peeked peeked = peek(raw);

  auto verifier = getVerifier();
  // With no keys pinned, every change is refused as an untrusted key before the verifier looks at
  // it.
  if (verifier == nullptr || verifier->KeyCount() == 0) {
    auditSignedMutation(signedmut::kDenyUntrustedKey, peeked.op, "", "no user keys pinned", nullptr);
    emitSignedMutationResult(peeked.nonce, peeked.op, false, "device has no pinned user keys");
    return;
  }

  // Verify checks the nonce records held in the store through this adapter, which is how a replay
  // gets refused.
  signedmut::ReplayStoreAdapter<store::Store> replay(store_);
  signedmut::Verification checked = verifier->Verify(raw, deviceID_, clock_.now(), replay);
  // The key label can be set on a refusal too, so a replayed or expired change from a pinned key
  // is audited as "user:<label>".
  const std::string keyLabel = checked.key ? checked.key->Label : "";
  if (!checked.ok()) {
    // A failure without a reason code (the nonce store) counts as malformed.
    std::string reason(signedmut::kDenyMalformed);
    std::string message = "signed mutation refused";
    if (checked.deny) {
      reason = checked.deny->Reason;
      message = checked.deny->message();
    } else if (checked.error) {
      message = checked.error->message();
    }
    log_.warn("signed mutation rejected", {{"reason", reason}, {"op", peeked.op}, {"err", message}});
    auditSignedMutation(reason, peeked.op, keyLabel, message, nullptr);
    // The answer carries only the reason code; the longer message goes to the log and the audit
    // entry.
    emitSignedMutationResult(peeked.nonce, peeked.op, false, reason);
    return;
  }

  const signedmut::Mutation& m = *checked.mutation;
  // A change that runs out of memory (a huge configuration) fails alone.
  auto dispatchBounded = [&]() -> Status {
    try {
      // Dispatch receives the bounded token, so a stop from either the 30-second deadline or the
      // caller reaches every step that takes it.
      return dispatchSignedMutation(bounded.token(), m);
    } catch (const std::bad_alloc&) {
      return fail("out of memory");
    }
  };
  // A failed dispatch is audited with outcome "error" and answered with its message, and the
  // reconciler is not triggered.
  if (auto applied = dispatchBounded(); !applied) {
    log_.warn("signed mutation dispatch failed", {{"op", m.Op}, {"err", applied.error()}});
    auditSignedMutation("error", m.Op, keyLabel, applied.error().message(), &m);
    emitSignedMutationResult(m.Nonce, m.Op, false, applied.error().message());
    return;
  }
  log_.info("signed mutation applied", {{"op", m.Op}, {"key", keyLabel}, {"nonce", m.Nonce}});
  auditSignedMutation("ok", m.Op, keyLabel, "", &m);
  emitSignedMutationResult(m.Nonce, m.Op, true, "");
}

Status Syncer::dispatchSignedMutation(std::stop_token stop, const signedmut::Mutation& m) {
  const std::string& op = m.Op;
  // decode refuses missing or mistyped params, and any op it does not know, before anything is
  // written.
  auto params = MutationParams::decode(m);
  if (!params) return fail(params.error());
  const MutationParams& p = *params;
  // Installs go to their own handler, and its status is returned directly, skipping the trigger
  // step at the end.
  if (op == "instance.upsert") return dispatchInstanceUpsert(p);
  // Every operation but domain.upsert names its target.
  auto require = [&](const std::string& value) -> Status {
    if (value.empty()) return fail("invalid params for " + op);
    return {};
  };

  // decode() refused every op not listed here.
  Status written;
  // written starts as a success, so the instance branch, which returns early on its own failure,
  // falls through to the trigger.
  if (op == "domain.upsert") {
    written = store_.UpsertDomain(p.domain, p.desiredStatus);
    if (written) {
      IngressManager* ingress = nullptr;
      {
        // The pointer is read under the shared lock, but Reload runs after the lock is released,
        // so a slow reload does not block SetSignedMutations.
        std::shared_lock lock(verifierMu_);
        ingress = ingress_;
      }
      // The proxy catches up on the reconciler's next ingress apply anyway.
      if (ingress != nullptr) (void)ingress->Reload(stop);
    }
  } else if (op == "domain.delete") {
    if (auto ok = require(p.domain); !ok) return ok;
    written = store_.DeleteDomain(p.domain);
  } else if (op == "domain.set_basic_auth") {
    if (auto ok = require(p.domain); !ok) return ok;
    // Clearing ignores the username and password entirely, so they need not pass validation.
    if (p.clear) {
      written = store_.SetDomainBasicAuth(p.domain, "", "");
    } else {
      // Credentials are validated before hashing, and only the hash is stored with the username.
      if (auto ok = basicauth::ValidateCredentials(p.username, p.password); !ok) return ok;
      auto hash = basicauth::Hash(p.password);
      if (!hash) return fail(hash.error());
      written = store_.SetDomainBasicAuth(p.domain, p.username, *hash);
    }
  } else if (op == "binding.upsert") {
    if (auto ok = require(p.domain); !ok) return ok;
    written = store_.UpsertBinding(store::IngressBinding{p.domain, p.instanceID, p.service, p.localPort, "", ""});
  } else if (op == "binding.delete") {
    if (auto ok = require(p.domain); !ok) return ok;
    written = store_.DeleteBinding(p.domain);
  } else if (op == "instance.delete" || op == "instance.set_state") {
    if (auto ok = require(p.instanceID); !ok) return ok;
    // instance.delete sets the desired state to removed instead of deleting the row.
    std::string desired(store::DesiredRemoved);
    if (op == "instance.set_state") {
      // Example: desired_state "removed" fails here with a message ending in got "removed",
      // because only installed and stopped are accepted.
      if (p.desiredState != store::DesiredInstalled && p.desiredState != store::DesiredStopped) {
        return fail(fmt::format("desired_state must be 'installed' or 'stopped', got {}", quote(p.desiredState)));
      }
      desired = p.desiredState;
    }
    // Only the desired state: a concurrent install or observation stays.
    auto changed = store_.SetDesiredState(p.instanceID, desired);
    if (!changed) return fail(changed.error());
  }
  // The reconciler is woken only after a successful write.
  if (!written) return written;
  rec_.Trigger();
  return {};
}

void Syncer::auditSignedMutation(std::string_view outcome, std::string_view op, std::string_view keyLabel,
                                 std::string_view errorText, const signedmut::Mutation* m) {
  audit::Entry entry;
  // Example: the outcome "deny_replay" gives the audit op "security.signed_mutation.deny_replay".
  entry.Op = fmt::format("security.signed_mutation.{}", outcome);
  // A refusal without a known key, such as an untrusted signer, is attributed to plain "user".
  entry.Actor = keyLabel.empty() ? "user" : fmt::format("user:{}", keyLabel);
  entry.Target = std::string(op);
  entry.Result = resultOf(outcome);
  // Only a verified change passes a mutation, so refusals carry no params and no summary.
  if (m != nullptr) {
    entry.Params = {{"nonce", m->Nonce}};
    entry.ParamsSummary = m->Op;
  }
  // A successful change never records an error message, even if errorText is not empty.
  if (entry.Result != audit::ResultOK) entry.ErrorMessage = std::string(errorText);
  // A failed audit write never refuses the change.
  (void)audit::Append(audit_, std::move(entry));
}

void Syncer::emitSignedMutationResult(std::string_view nonce, std::string_view op, bool ok, std::string_view error) {
  nlohmann::json result;  // a map: members in byte order
  result["deviceId"] = deviceID_;
  result["nonce"] = nonce;
  result["op"] = op;
  result["ok"] = ok;
  // The error member is present only on failure.
  if (!ok) result["error"] = error;
  if (auto sent = client_.Emit("agent:signed_mutation_result", std::move(result)); !sent) {
    log_.debug("emit signed_mutation_result", {{"err", sent.error()}});
  }
}

}  // namespace tessal::sync
