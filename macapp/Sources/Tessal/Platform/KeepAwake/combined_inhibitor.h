#pragma once
// Holds through several inhibitors at once, each hold through every one of
// them that can hold now: the desktop's own, which its automatic suspend
// obeys, together with logind's lock, which logind's own idle action obeys.
// A hold counts when one of them grants it; one that could hold and
// refuses is logged, and what may then still sleep the machine is named
// with the hold (heldWithout). Every part is
// asked, so that one which can't hold here says why.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/KeepAwake/inhibitor.h"

namespace tessal::app {

class CombinedInhibitor final : public Inhibitor {
 public:
  explicit CombinedInhibitor(std::vector<std::unique_ptr<Inhibitor>> parts);
  ~CombinedInhibitor() override;
  CombinedInhibitor(const CombinedInhibitor&) = delete;
  CombinedInhibitor& operator=(const CombinedInhibitor&) = delete;

  // Errors: "nothing here can keep this computer awake" (no parts), or each
  // part's refusal, joined by "; ".
  [[nodiscard]] Result<uint32_t> hold(const std::string& why) override;
  void release(uint32_t id) override;
  bool keepsAwake() const override;
  // The parts that hold it, joined by " and ".
  std::string heldBy(uint32_t id) const override;
  std::string heldWithout(uint32_t id) const override;
  // The steps of the parts that can hold here, joined by ", and ".
  std::string awakeStep() const override;
  std::string heldWithoutStep(uint32_t id) const override;
  std::unique_ptr<PendingHold> begin(const std::string& why) override;

 private:
  class Asking;
  // Each part's index with its own hold id.
  using PartHolds = std::vector<std::pair<size_t, uint32_t>>;
  struct Hold {
    PartHolds parts;
    std::string without;  // heldWithout's text
    std::string step;     // heldWithoutStep's
  };
  uint32_t keep(Hold hold);

  std::vector<std::unique_ptr<Inhibitor>> parts_;
  std::map<uint32_t, Hold> holds_;
  uint32_t lastId_ = 0;
};

}  // namespace tessal::app
