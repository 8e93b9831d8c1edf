/*
 * Finds the public address by asking echo services in order, and caches a found answer for ten
 * minutes.
 */
#include "agent/internal/telemetry/public_ip.h"

#include <arpa/inet.h>

#include "common/httpclient.h"
#include "common/trim_space.h"

namespace tessal::telemetry {
namespace {

constexpr auto kCacheFor = std::chrono::minutes(10);

}  // namespace

Result<std::string> fetchEcho(const std::string& url, std::stop_token stop) {
  httpclient::Options options;
  // Each service gets at most 4 s and a 64-byte body, enough for one address.
  options.timeout = std::chrono::seconds(4);
  options.maxBodyBytes = 64;
  auto res = httpclient::send({"GET", url, {}, ""}, options, std::move(stop));
  if (!res) return fail(res.error());
  return std::move(res->body);
}

std::string parseEchoAnswer(std::string_view body) {
  std::string text(trimSpace(body));
  unsigned char buf[sizeof(in6_addr)];
  // Only a bare IPv4 or IPv6 literal, after trimming, is kept.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) return text;
  return "";
}

PublicIPCache::PublicIPCache(const Clock& clock, std::vector<std::string> services, EchoFetcher fetch)
    : clock_(clock), services_(std::move(services)), fetch_(std::move(fetch)) {}

std::string PublicIPCache::get(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (!ip_.empty() && fetchedAt_ && clock_.steadyNow() - *fetchedAt_ < kCacheFor) return ip_;
  }
  // The lock is released while fetching, so a slow service does not block other callers of the
  // cache.
  std::string found = fetch(std::move(stop));
  std::lock_guard lock(mu_);
  // A failed round keeps the last known address without renewing its time, so the next call tries
  // again.
  if (found.empty()) return ip_;
  ip_ = std::move(found);
  fetchedAt_ = clock_.steadyNow();
  return ip_;
}

std::string PublicIPCache::fetch(std::stop_token stop) const {
  for (const auto& url : services_) {
    if (stop.stop_requested()) break;
    auto body = fetch_(url, stop);
    // A failed request, or an answer that is not an address, moves on to the next service.
    if (!body) continue;
    if (std::string ip = parseEchoAnswer(*body); !ip.empty()) return ip;
  }
  return "";
}

}  // namespace tessal::telemetry
