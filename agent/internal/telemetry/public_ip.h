#pragma once
// The address under which the device reaches the internet, as public IP
// echo services see it. A found address is kept for 10 minutes; failures
// are not cached, so without internet access every collection asks again.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace tessal::telemetry {

// The body of GET url (at most 64 bytes of it), whatever the status.
using EchoFetcher = std::function<Result<std::string>(const std::string& url, std::stop_token stop)>;

// The real fetch: one HTTP(S) GET with a 4 s time-out.
[[nodiscard]] Result<std::string> fetchEcho(const std::string& url, std::stop_token stop);

// The answer trimmed of white space when it is an IPv4 or IPv6 address,
// else "" (an HTML error page, say).
std::string parseEchoAnswer(std::string_view body);

class PublicIPCache {
 public:
  // services are asked in order until one answers with an address.
  PublicIPCache(const Clock& clock, std::vector<std::string> services, EchoFetcher fetch = fetchEcho);

  // The cached address when fetched less than 10 minutes ago; otherwise asks
  // the services (never under the lock) and returns what they said, or the
  // previous value (maybe stale, maybe "") when none answered.
  std::string get(std::stop_token stop);

 private:
  std::string fetch(std::stop_token stop) const;

  const Clock& clock_;
  const std::vector<std::string> services_;
  const EchoFetcher fetch_;
  std::mutex mu_;
  std::string ip_;
  std::optional<Clock::SteadyTime> fetchedAt_;
};

}  // namespace tessal::telemetry
