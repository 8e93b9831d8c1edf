#include "agent/internal/api/client.h"

#include <atomic>
#include <condition_variable>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "agent/internal/api/frames.h"
#include "agent/internal/api/ws_connection.h"
#include "agent/internal/api/ws_url.h"
#include "common/text_preview.h"

namespace tessal::api {

namespace {

constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kMaxBackoff = std::chrono::seconds(30);

// The error a session ends with when the agent shuts down.
Error canceled() { return Error("context canceled"); }

}  // namespace

// The reader's one-slot error channel: the first error wins and the reader
// never blocks on it.
class Client::ReaderResult {
 public:
  void put(Error err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
    cv_.notify_all();
  }
  // The reader's error, or nullopt when stop came first.
  std::optional<Error> wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return err_.has_value(); });
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Error> err_;
};

struct Client::CallbackTask {
  std::atomic<bool> done{false};
  std::jthread thread;
};

Client::Client(std::string baseUrl, std::string token, logging::Logger log, Clock& clock, ClientOptions options)
    : baseUrl_(std::move(baseUrl)),
      log_(std::move(log)),
      clock_(clock),
      options_(options),
      ownState_(clock),
      state_(options.state != nullptr ? *options.state : ownState_),
      token_(std::move(token)) {}

Client::~Client() = default;

void Client::On(std::string event, EventHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(event)] = std::move(handler);
}

void Client::OnConnect(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onConnect_ = std::move(callback);
}

void Client::OnTokenRefused(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onTokenRefused_ = std::move(callback);
}

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  if (token == token_) return;
  token_ = std::move(token);
  state_.TokenReplaced();
}

void Client::RefreshAnswered(const std::string& token, int httpStatus) {
  std::lock_guard lock(mu_);
  if (token != token_) return;  // says nothing of the token the link holds
  if (linkstate::refusesToken(httpStatus)) {
    state_.RefreshRefused();
  } else if (httpStatus >= 200 && httpStatus <= 299) {
    state_.RefreshAccepted();
  }
}

bool Client::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

Status Client::Emit(std::string_view event, std::vector<nlohmann::ordered_json> args) {
  {
    std::lock_guard lock(mu_);
    if (!connected_ || !conn_) return fail("ws not connected");
  }
  auto frame = encodeEvent(event, std::move(args));
  if (!frame) return fail(wrap(fmt::format("marshal event {}", quote(event)), frame.error()));
  std::lock_guard lock(mu_);
  // Connected is checked again: the session may have ended meanwhile, and a
  // newer one that has not finished its handshake must not see an event
  // before its Socket.IO connect (the server would drop it).
  if (!connected_ || !conn_) return fail("ws not connected");
  return conn_->writeText(std::move(*frame), options_.writeTimeout);
}

void Client::Run(std::stop_token stop) {
  auto backoff = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstBackoff);
  state_.NotConnected();  // the link runs from here on
  while (!stop.stop_requested()) {
    Error err = session(stop);
    state_.NotConnected();
    log_.warn("ws session ended", {{"err", err}, {"backoff", backoff}});
    if (!clock_.sleepFor(backoff, stop)) break;
    // Never reset: a backend that keeps dropping long sessions is not
    // hammered either.
    backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
  }
  disconnect();
  callbacks_.clear();  // joins connect callbacks still running
}

Error Client::session(std::stop_token stop) {
  const std::string token = Token();
  auto wsUrl = buildWSURL(baseUrl_, token);
  if (!wsUrl) return wsUrl.error();
  if (auto ok = assertSecureWSTarget(*wsUrl); !ok) return ok.error();

  log_.info("ws dial", {{"url", redactToken(*wsUrl)}});
  DialOptions dialOptions;
  dialOptions.handshakeTimeout = options_.handshakeTimeout;
  dialOptions.maxMessageBytes = options_.maxMessageBytes;
  dialOptions.headers = {{"Authorization", "Bearer " + token}};
  dialOptions.proxy = ProxySettings::fromEnvironment();
  int declined = 0;
  auto dialed = WsConnection::dial(*wsUrl, dialOptions, stop, &declined);
  if (!dialed) {
    noteFailedDial(token, declined);
    return wrap("ws dial", dialed.error());
  }
  state_.DialSucceeded();
  std::shared_ptr<WsConnection> conn = *dialed;
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  // A stop closes the connection, which ends whatever read or write is in
  // progress, the two handshake reads included.
  std::stop_callback closeOnStop(stop, [conn] { conn->close(); });

  auto ended = [&](Error err) {
    disconnect();
    return stop.stop_requested() ? canceled() : std::move(err);
  };

  auto open = readText(*conn);
  if (!open) return ended(wrap("read open", open.error()));
  if (!open->starts_with('0')) return ended(Error(fmt::format("expected open frame, got {}", quote(textPreview(*open, 80)))));
  auto packet = parseOpenPacket(std::string_view(*open).substr(1));
  if (!packet) return ended(wrap("parse open", packet.error()));

  Status sent;
  {
    std::lock_guard lock(mu_);
    sent = conn->writeText(std::string(kConnect), options_.writeTimeout);
  }
  if (!sent) return ended(wrap("write SIO connect", sent.error()));

  auto ack = readText(*conn);
  if (!ack) return ended(wrap("read SIO connect ack", ack.error()));
  if (!ack->starts_with(kConnect)) {
    return ended(Error(fmt::format("expected SIO connect ack, got {}", quote(textPreview(*ack, 80)))));
  }

  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    // A stop or failure between the dial and here has cleared conn_.
    if (conn_ != conn) return ended(Error("use of closed network connection"));
    connected_ = true;
    callback = onConnect_;
  }
  state_.Connected();
  log_.info("ws connected", {{"sid", packet->sid}});
  if (callback) startConnectCallback(std::move(callback));

  ReaderResult result;
  std::jthread reader([this, conn, &result] {
    for (;;) {
      auto frame = readText(*conn);
      if (!frame) {
        result.put(frame.error());
        return;
      }
      handleFrame(*frame);
    }
  });
  std::optional<Error> readerErr = result.wait(stop);
  // Closing the connection ends the reader's read; join it before the
  // result it writes to goes away.
  disconnect();
  reader.join();
  if (!readerErr || stop.stop_requested()) return canceled();
  return *readerErr;
}

void Client::noteFailedDial(const std::string& token, int declinedStatus) {
  std::function<void()> askRefresh;
  {
    std::lock_guard lock(mu_);
    // A refusal of a token that a refresh replaced meanwhile says nothing
    // of the new one.
    if (!linkstate::refusesToken(declinedStatus) || token != token_) {
      state_.DialFailed();
      return;
    }
    if (state_.DialRefused(declinedStatus)) askRefresh = onTokenRefused_;
  }
  if (askRefresh) askRefresh();
}

Result<std::string> Client::readText(WsConnection& conn) { return conn.readText(options_.readTimeout); }

void Client::handleFrame(std::string_view frame) {
  switch (classifyFrame(frame)) {
    case FrameKind::Ping: {
      std::lock_guard lock(mu_);
      if (conn_) {
        // A failed pong shows up as the reader's next read error.
        (void)conn_->writeText(std::string(kPong), options_.writeTimeout);
      }
      return;
    }
    case FrameKind::Disconnect:
      log_.info("ws server sent disconnect");
      return;
    case FrameKind::Event:
      dispatchEvent(frame.substr(kEventPrefix.size()));
      return;
    case FrameKind::Empty:
    case FrameKind::Other:
      return;
  }
}

void Client::dispatchEvent(std::string_view payload) {
  auto elements = splitRawArray(payload);
  if (!elements) {
    log_.warn("ws event decode", {{"err", elements.error()}, {"payload", textPreview(payload, 200)}});
    return;
  }
  if (elements->empty()) return;
  auto name = decodeEventName(elements->front());
  if (!name) {
    log_.warn("ws event name", {{"err", name.error()}});
    return;
  }
  EventHandler handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = handlers_.find(*name); it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    log_.debug("ws unhandled event", {{"event", *name}});
    return;
  }
  elements->erase(elements->begin());
  // An inbound message that runs its handler out of memory is lost alone;
  // the session and the agent go on.
  try {
    handler(*elements);
  } catch (const std::bad_alloc&) {
    log_.error("ws event handler: out of memory", {{"event", *name}});
  }
}

void Client::disconnect() {
  std::shared_ptr<WsConnection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    conn_.reset();
    connected_ = false;
  }
  if (conn) conn->close();
}

void Client::startConnectCallback(std::function<void()> callback) {
  std::erase_if(callbacks_, [](const auto& task) { return task->done.load(); });
  auto task = std::make_unique<CallbackTask>();
  task->thread = std::jthread([done = &task->done, callback = std::move(callback)] {
    callback();
    done->store(true);
  });
  callbacks_.push_back(std::move(task));
}

}  // namespace tessal::api
