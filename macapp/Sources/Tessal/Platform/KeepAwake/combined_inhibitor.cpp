/*
 * Joins several inhibitors into one. begin hands back an Asking that starts a pending hold on
 * every part at once; its wait waits on each in turn, and its finish gathers the parts' granted
 * ids into one Hold, stored in holds_ under a fresh id of its own. release, heldBy, heldWithout
 * and heldWithoutStep look that id up and act on the parts' own ids. Each part's change callback
 * is forwarded through reportChange until the destructor clears it.
 */
#include "Platform/KeepAwake/combined_inhibitor.h"

#include <QtGlobal>
#include <algorithm>

namespace tessal::app {

namespace {

// The separator goes in only once text already holds something: "" then "a" gives "a", then "b"
// gives "a; b".
void joinTo(std::string& text, const std::string& separator, const std::string& more) {
  text += (text.empty() ? "" : separator) + more;
}

// Each part's step, as one sentence takes them.
constexpr const char* kStepSeparator = ", and ";

}  // namespace

// Every part asks at once; wait awaits them in turn. One that can't hold
// here refuses at once, saying why.
class CombinedInhibitor::Asking final : public Inhibitor::PendingHold {
 public:
  Asking(CombinedInhibitor& owner, const std::string& why) : owner_(owner) {
    for (size_t i = 0; i < owner.parts_.size(); ++i) {
      // couldHold is read before the part is asked, so a refusal is judged by what the part could
      // do when asked.
      asking_.push_back({i, owner.parts_[i]->keepsAwake(), owner.parts_[i]->begin(why)});
    }
  }
  void wait() override {
    for (auto& part : asking_) part.pending->wait();
  }
  Result<uint32_t> finish() override {
    if (asking_.empty()) return fail("nothing here can keep this computer awake");
    Hold hold;
    std::string refusals, refusedHere;
    for (auto& part : asking_) {
      auto id = part.pending->finish();
      if (id) {
        hold.parts.emplace_back(part.index, *id);
        continue;
      }
      const auto refusal = id.error().message();
      joinTo(refusals, "; ", refusal);
      // A refusal from a part that could not hold here counts only toward refusals, which is shown
      // only if every part fails.
      if (!part.couldHold) continue;
      joinTo(refusedHere, "; ", refusal);
      // The refusal itself goes to the log below, not to the settings.
      // Where nothing obeys only this part's holds, the others' hold for it.
      const auto obeyedBy = owner_.parts_[part.index]->obeyedBy();
      if (obeyedBy.empty()) continue;
      joinTo(hold.without, "; ", obeyedBy + " may still put it to sleep");
      if (auto step = owner_.parts_[part.index]->awakeStep(); !step.empty()) joinTo(hold.step, kStepSeparator, step);
    }
    // Emptied so that a later abandon touches no pending hold that has already finished.
    asking_.clear();
    // One granted part is enough for the hold to count.
    if (hold.parts.empty()) return fail(refusals);
    if (!refusedHere.empty()) qWarning("keep-awake: held without %s", refusedHere.c_str());
    return owner_.keep(std::move(hold));
  }
  void abandon() override {
    for (auto& part : asking_) part.pending->abandon();
  }

 private:
  struct Part {
    size_t index;
    bool couldHold;  // it could hold when asked
    std::unique_ptr<PendingHold> pending;
  };
  CombinedInhibitor& owner_;
  std::vector<Part> asking_;
};

CombinedInhibitor::CombinedInhibitor(std::vector<std::unique_ptr<Inhibitor>> parts) : parts_(std::move(parts)) {
  for (auto& part : parts_) part->setOnChange([this] { reportChange(); });
}

CombinedInhibitor::~CombinedInhibitor() {
  // Callbacks are cleared first, so the releases below make no part call back into this object
  // while it is destroyed.
  for (auto& part : parts_) part->setOnChange(nullptr);
  while (!holds_.empty()) release(holds_.begin()->first);
}

Result<uint32_t> CombinedInhibitor::hold(const std::string& why) { return holdThroughBegin(why); }

std::unique_ptr<Inhibitor::PendingHold> CombinedInhibitor::begin(const std::string& why) {
  return std::make_unique<Asking>(*this, why);
}

uint32_t CombinedInhibitor::keep(Hold hold) {
  // Zero is skipped on wraparound: 4294967295 steps to 0, then to 1.
  if (++lastId_ == 0) ++lastId_;
  holds_.emplace(lastId_, std::move(hold));
  return lastId_;
}

void CombinedInhibitor::release(uint32_t id) {
  auto it = holds_.find(id);
  if (it == holds_.end()) return;
  // Each part is released by its own id, not the combined one.
  for (auto [index, partId] : it->second.parts) parts_[index]->release(partId);
  holds_.erase(it);
}

bool CombinedInhibitor::keepsAwake() const {
  // True as soon as any one part can hold now.
  return std::any_of(parts_.begin(), parts_.end(), [](const auto& part) { return part->keepsAwake(); });
}

std::string CombinedInhibitor::heldBy(uint32_t id) const {
  auto it = holds_.find(id);
  if (it == holds_.end()) return "";
  std::string names;
  for (auto [index, partId] : it->second.parts) {
    auto name = parts_[index]->heldBy(partId);
    // Parts that give no name are left out of the joined text.
    if (!name.empty()) joinTo(names, " and ", name);
  }
  return names;
}

std::string CombinedInhibitor::heldWithout(uint32_t id) const {
  auto it = holds_.find(id);
  return it == holds_.end() ? "" : it->second.without;
}

std::string CombinedInhibitor::awakeStep() const {
  std::string steps;
  for (const auto& part : parts_) {
    // Only parts that can hold now add their step.
    if (part->keepsAwake() && !part->awakeStep().empty()) joinTo(steps, kStepSeparator, part->awakeStep());
  }
  return steps;
}

std::string CombinedInhibitor::heldWithoutStep(uint32_t id) const {
  auto it = holds_.find(id);
  return it == holds_.end() ? "" : it->second.step;
}

}  // namespace tessal::app
