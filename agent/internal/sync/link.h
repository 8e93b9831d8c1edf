#pragma once
// What the syncer needs of the websocket client: handlers by event name, the
// connect callback, sending one event, the session's token and what the
// cloud says of it. The client
// itself serves through ClientLink, so this package does not depend on it.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tessal::sync {

// An inbound event's arguments, each as the raw JSON text received.
using EventHandler = std::function<void(const std::vector<std::string>& args)>;

class Link {
 public:
  virtual ~Link() = default;
  // Replaces an earlier handler of the event. Handlers run on the link's
  // reader thread, one at a time.
  virtual void On(std::string event, EventHandler handler) = 0;
  // Runs on a thread of its own after every completed handshake.
  virtual void OnConnect(std::function<void()> callback) = 0;
  // Runs, and must not block, when the cloud refuses a dial for the token
  // and wants a refresh's answer to tell whether the cloud itself does.
  virtual void OnTokenRefused(std::function<void()> callback) = 0;
  // Sends the event with one argument; fails while not connected.
  [[nodiscard]] virtual Status Emit(std::string_view event, nlohmann::ordered_json arg) = 0;
  virtual bool Connected() const = 0;
  virtual std::string Token() const = 0;
  // Used from the next session on.
  virtual void SetToken(std::string token) = 0;
  // The status of the answer to a refresh made with `token`: 401 or 403
  // refuses it; 2xx, given only once a new token was read from the answer,
  // accepts it.
  virtual void RefreshAnswered(const std::string& token, int httpStatus) = 0;
  virtual std::string BaseURL() const = 0;
};

// Lets the websocket client (any type with these members) serve as the Link.
template <class C>
class ClientLink final : public Link {
 public:
  explicit ClientLink(C& client) : client_(client) {}
  void On(std::string event, EventHandler handler) override { client_.On(std::move(event), std::move(handler)); }
  void OnConnect(std::function<void()> callback) override { client_.OnConnect(std::move(callback)); }
  void OnTokenRefused(std::function<void()> callback) override { client_.OnTokenRefused(std::move(callback)); }
  Status Emit(std::string_view event, nlohmann::ordered_json arg) override {
    std::vector<nlohmann::ordered_json> args;
    args.push_back(std::move(arg));
    return client_.Emit(event, std::move(args));
  }
  bool Connected() const override { return client_.Connected(); }
  std::string Token() const override { return client_.Token(); }
  void SetToken(std::string token) override { client_.SetToken(std::move(token)); }
  void RefreshAnswered(const std::string& token, int httpStatus) override {
    client_.RefreshAnswered(token, httpStatus);
  }
  std::string BaseURL() const override { return std::string(client_.BaseURL()); }

 private:
  C& client_;
};

}  // namespace tessal::sync
