#pragma once
// The stored session: one secret-store item (service "tessalapp.macapp",
// account "desktop-session") holding the encoded record.
//
// save and clear return at once; their writes run on one serial worker, in
// the order the calls were made, from whichever thread, so a sign-out's
// clear is never overtaken by an earlier sign-in's save. load waits for the
// writes queued before it and blocks: call it off the main thread. Going away
// waits for the writes already queued, so a sign-out just before quitting lands.
// Every failure is ignored: a failed save keeps the previous item; an item
// that is missing, unreadable or undecodable loads as no session. Nothing
// here logs, so no token can reach a log.

#include <optional>

#include "Auth/session.h"
#include "Core/secret_store.h"
#include "common/clock.h"
#include "common/serial_queue.h"

namespace tessal::app {

class SessionStore {
 public:
  static constexpr const char* kService = "tessalapp.macapp";
  static constexpr const char* kAccount = "desktop-session";

  // secrets must outlive this store.
  explicit SessionStore(SecretStore& secrets) : secrets_(secrets) {}
  ~SessionStore() { writes_.drain(); }

  void save(const Session& session);
  void clear();
  std::optional<Session> load();

 private:
  SecretStore& secrets_;
  SystemClock clock_;
  SerialQueue writes_{clock_};
};

}  // namespace tessal::app
