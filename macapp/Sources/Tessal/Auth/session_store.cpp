/*
 * Runs every secret-store operation on one serial queue. Writes are queued and return at once,
 * while a load is queued behind them and waits for its own answer.
 */
#include "Auth/session_store.h"

#include <future>

namespace tessal::app {

void SessionStore::save(const Session& session) {
  // Encoded on the worker too: the caller (the main thread) only queues it.
  writes_.post([this, session] { (void)secrets_.set(kService, kAccount, encodeSession(session)); });
}

void SessionStore::clear() {
  writes_.post([this] { (void)secrets_.remove(kService, kAccount); });
}

std::optional<Session> SessionStore::load() {
  std::promise<std::optional<std::string>> read;
  auto bytes = read.get_future();
  // The read runs on the same queue, so it sees every save and clear queued before it. Capturing
  // read by reference holds because get() below waits until set_value has run.
  writes_.post([this, &read] {
    auto got = secrets_.get(kService, kAccount);
    // A failed read and a missing item both become nullopt.
    read.set_value(got ? std::move(*got) : std::nullopt);
  });
  auto stored = bytes.get();
  if (!stored) return std::nullopt;
  // now matters only for a record without "expires_at". Encoded records always have it.
  auto session = parseSession(*stored, std::chrono::system_clock::now());
  if (!session) return std::nullopt;
  return std::move(*session);
}

}  // namespace tessal::app
