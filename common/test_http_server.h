#pragma once
// For tests: a tiny HTTP/1.1 server on a loopback port. Each connection
// carries one request; the handler returns the raw bytes to answer (so a
// test can send a malformed or cut-off answer) and every request is
// recorded. Stops and joins in its destructor.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tessal::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return {};
  }
};

// "HTTP/1.1 <status> X" with a Content-Length and the body.
inline std::string httpAnswer(int status, std::string_view body, std::string_view contentType = "application/json") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     contentType, body.size(), body);
}

class TestHttpServer {
 public:
  using Handler = std::function<std::string(const RecordedRequest&)>;

  explicit TestHttpServer(Handler handler, const char* address = "127.0.0.1")
      : handler_(std::move(handler)),
        acceptor_(ioc_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with a connection of our own.
    boost::asio::ip::tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // "http://127.0.0.1:<port>" (or the bracketed IPv6 form).
  std::string url() const {
    auto ep = acceptor_.local_endpoint();
    return ep.address().is_v6() ? fmt::format("http://[{}]:{}", ep.address().to_string(), ep.port())
                                : fmt::format("http://{}:{}", ep.address().to_string(), ep.port());
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      RecordedRequest rec{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) rec.headers.emplace_back(f.name_string(), f.value());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(rec);
      }
      std::string answer = handler_(rec);
      boost::asio::write(socket, boost::asio::buffer(answer), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace tessal::testing
