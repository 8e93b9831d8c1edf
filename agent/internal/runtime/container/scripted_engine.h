#pragma once
// Test fixture: a tiny HTTP/1.1 server on a temporary unix socket that plays
// the Docker Engine from a script. Pings are answered on their own (status
// and API-Version settable); every other request must match the next
// scripted step (method and path before "?"), is recorded, and gets that
// step's answer: a reply, a connection reset, or no answer at all.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/unixhttp.h"

namespace tessal::container::testing {

struct Recorded {
  std::string method;
  std::string target;
  unixhttp::Headers headers;
  std::string body;

  // Whether the header was sent, and its value.
  bool hasHeader(std::string_view name, std::string* value = nullptr) const {
    for (const auto& [key, val] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        if (value != nullptr) *value = val;
        return true;
      }
    }
    return false;
  }
};

struct Reply {
  enum class Kind { Answer, Reset, Hang };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;

  static Reply json(int status, std::string body) { return Reply{Kind::Answer, status, std::move(body)}; }
  static Reply empty(int status) { return Reply{Kind::Answer, status, ""}; }
  // Closes the connection without reading the request: the client sees
  // "connection reset by peer".
  static Reply reset() { return Reply{Kind::Reset, 0, ""}; }
  // Reads the request and never answers.
  static Reply hang() { return Reply{Kind::Hang, 0, ""}; }
};

class ScriptedEngine {
 public:
  ScriptedEngine() {
    char tmpl[] = "/tmp/tessal-engine-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    socketPath_ = dir_ + "/engine.sock";
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socketPath_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
      throw std::runtime_error("bind scripted engine socket");
    }
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }

  ~ScriptedEngine() {
    thread_.request_stop();
    thread_.join();
    ::close(listenFd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  const std::string& socketPath() const { return socketPath_; }

  void setPing(int status, std::string apiVersion) {
    std::lock_guard lock(mu_);
    pingStatus_ = status;
    apiVersion_ = std::move(apiVersion);
  }

  // The next request must be `method` on `path` (the target before "?").
  ScriptedEngine& expect(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(mu_);
    script_.push_back(Step{std::move(method), std::move(path), std::move(reply)});
    return *this;
  }

  // Every request but the pings, in arrival order.
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int pings() const {
    std::lock_guard lock(mu_);
    return pings_;
  }
  // Requests that did not match the script, and steps never used.
  std::vector<std::string> problems() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out = problems_;
    for (const Step& step : script_) out.push_back("unused step " + step.method + " " + step.path);
    return out;
  }

 private:
  struct Step {
    std::string method;
    std::string path;
    Reply reply;
  };

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd pfd{listenFd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd, stop);
    }
  }

  // The request line, read without consuming anything.
  static std::string peekHead(int fd) {
    std::string head;
    for (int i = 0; i < 200; ++i) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 10) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
      if (n <= 0) return head;
      head.assign(buf, static_cast<size_t>(n));
      if (head.find("\r\n") != std::string::npos) return head.substr(0, head.find("\r\n"));
    }
    return head;
  }

  void handle(int fd, std::stop_token stop) {
    std::string line = peekHead(fd);
    std::string method = line.substr(0, line.find(' '));
    size_t targetStart = line.find(' ') + 1;
    std::string target = line.substr(targetStart, line.find(' ', targetStart) - targetStart);
    std::string path = target.substr(0, target.find('?'));

    namespace http = boost::beast::http;
    using local = boost::asio::local::stream_protocol;
    boost::asio::io_context ioc;
    local::socket sock(ioc);

    Reply reply;
    {
      std::lock_guard lock(mu_);
      if (method == "GET" && path == "/_ping") {
        ++pings_;
        reply = Reply{Reply::Kind::Answer, pingStatus_, "OK"};
      } else if (script_.empty() || script_.front().method != method || script_.front().path != path) {
        problems_.push_back("unscripted " + method + " " + target);
        reply = Reply::json(599, R"({"message":"unscripted request"})");
      } else {
        reply = script_.front().reply;
        script_.pop_front();
      }
      if (reply.kind == Reply::Kind::Reset) {
        requests_.push_back(Recorded{method, target, {}, {}});
        // Unread data in our receive queue makes the close a reset.
        ::close(fd);
        return;
      }
    }

    sock.assign(local(), fd);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(sock, buffer, req, ec);
    if (ec) return;
    bool ping = method == "GET" && path == "/_ping";
    if (!ping) {
      Recorded rec{method, target, {}, req.body()};
      for (const auto& field : req) rec.headers.emplace_back(field.name_string(), field.value());
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(rec));
    }

    if (reply.kind == Reply::Kind::Hang) {
      // Until the client gives up and closes, or the fixture ends.
      while (!stop.stop_requested()) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 20) > 0) {
          char byte;
          if (::recv(fd, &byte, 1, 0) <= 0) break;
        }
      }
      return;
    }

    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    if (ping) {
      std::lock_guard lock(mu_);
      if (!apiVersion_.empty()) res.set("API-Version", apiVersion_);
    }
    res.set(http::field::content_type, reply.body.starts_with('{') || reply.body.starts_with('[')
                                           ? "application/json"
                                           : "text/plain");
    res.body() = reply.body;
    res.keep_alive(false);
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(local::socket::shutdown_send, ec);
  }

  std::string dir_;
  std::string socketPath_;
  int listenFd_ = -1;

  mutable std::mutex mu_;
  int pingStatus_ = 200;
  std::string apiVersion_ = "1.43";
  int pings_ = 0;
  std::deque<Step> script_;
  std::vector<Recorded> requests_;
  std::vector<std::string> problems_;

  std::jthread thread_;
};

}  // namespace tessal::container::testing
