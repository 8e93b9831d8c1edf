#pragma once
// The bound a byte relay between accepted peers and the targets it dials
// keeps, so a peer that opens connections without end, or opens them and
// stays silent, cannot use up the program's threads and descriptors: at most
// `connections` relayed at once (one more is closed as soon as it is
// accepted, before anything is dialled), and a connection on which no byte
// has moved either way for `idle` is closed. Copies share one count, so the
// listeners of one program that are handed the same bound share it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace tessal {

class RelayBound {
 public:
  static constexpr size_t kConnections = 256;
  static constexpr std::chrono::milliseconds kIdle = std::chrono::minutes(5);

  explicit RelayBound(size_t connections = kConnections, std::chrono::milliseconds idle = kIdle);

  // Held for as long as one connection is relayed; its place is free again
  // when it goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();

   private:
    friend class RelayBound;
    explicit Slot(std::shared_ptr<std::atomic<size_t>> used) : used_(std::move(used)) {}
    void release();
    std::shared_ptr<std::atomic<size_t>> used_;
  };

  // A place for one more connection, or nullopt when all are taken.
  std::optional<Slot> admit() const;

  std::chrono::milliseconds idle() const { return idle_; }

  // Bounds the blocking waits on a relayed socket, so its relay sees the idle
  // bound pass: a write that moves nothing for `idle` fails with EAGAIN, and a
  // read returns EAGAIN after a quarter of it without data.
  void boundWaits(int fd) const;

 private:
  size_t connections_;
  std::chrono::milliseconds idle_;
  std::shared_ptr<std::atomic<size_t>> used_;
};

}  // namespace tessal
