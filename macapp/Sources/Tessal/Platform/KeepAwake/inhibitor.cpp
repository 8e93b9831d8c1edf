/*
 * Gives inhibitors a default pending hold, whose wait asks nothing and whose finish takes the
 * whole hold, and runs begin, wait and finish back to back for one caller.
 */
#include "Platform/KeepAwake/inhibitor.h"

namespace tessal::app {

namespace {

class HoldAtFinish final : public Inhibitor::PendingHold {
 public:
  HoldAtFinish(Inhibitor& inhibitor, std::string why) : inhibitor_(inhibitor), why_(std::move(why)) {}
  Result<uint32_t> finish() override { return inhibitor_.hold(why_); }

 private:
  // A reference, so the inhibitor must outlive this pending hold.
  Inhibitor& inhibitor_;
  std::string why_;
};

}  // namespace

Result<uint32_t> Inhibitor::holdThroughBegin(const std::string& why) {
  auto pending = begin(why);
  pending->wait();
  return pending->finish();
}

std::unique_ptr<Inhibitor::PendingHold> Inhibitor::begin(const std::string& why) {
  return std::make_unique<HoldAtFinish>(*this, why);
}

}  // namespace tessal::app
