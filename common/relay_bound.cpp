/*
 * The connection count lives behind a shared_ptr, so copies of a bound and their slots share it.
 * admit reserves a place with compare-and-swap, a Slot gives it back when destroyed or
 * overwritten, and boundWaits sets a socket's send and receive time-outs.
 */
#include "common/relay_bound.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

namespace tessal {
namespace {

void setTimeout(int fd, int option, std::chrono::microseconds wait) {
  // Zero would mean no time-out at all.
  wait = std::max(wait, std::chrono::microseconds(1));
  timeval tv{};
  // For example, 1500 ms is 1,500,000 µs: tv_sec 1, tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(wait.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1'000'000);
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

RelayBound::RelayBound(size_t connections, std::chrono::milliseconds idle)
    : connections_(connections), idle_(idle), used_(std::make_shared<std::atomic<size_t>>(0)) {}

std::optional<RelayBound::Slot> RelayBound::admit() const {
  size_t used = used_->load();
  // A failed compare_exchange_weak reloads used, so the limit is checked again against the fresh
  // count, and two admits cannot both take the last place.
  do {
    if (used >= connections_) return std::nullopt;
  } while (!used_->compare_exchange_weak(used, used + 1));
  return Slot(used_);
}

void RelayBound::boundWaits(int fd) const {
  setTimeout(fd, SO_SNDTIMEO, idle_);
  setTimeout(fd, SO_RCVTIMEO, idle_ / 4);
}

// A moved-from slot holds null, so its release does nothing.
RelayBound::Slot& RelayBound::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    used_ = std::move(other.used_);
  }
  return *this;
}

RelayBound::Slot::~Slot() { release(); }

void RelayBound::Slot::release() {
  if (used_) used_->fetch_sub(1);
  used_.reset();
}

}  // namespace tessal
