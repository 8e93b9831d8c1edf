#include "Platform/KeepAwake/combined_inhibitor.h"

#include <QtGlobal>
#include <algorithm>

namespace tessal::app {

// Every part that can hold now asks at once; wait awaits them in turn.
class CombinedInhibitor::Asking final : public Inhibitor::PendingHold {
 public:
  Asking(CombinedInhibitor& owner, const std::string& why) : owner_(owner) {
    for (size_t i = 0; i < owner.parts_.size(); ++i) {
      if (owner.parts_[i]->keepsAwake()) asking_.emplace_back(i, owner.parts_[i]->begin(why));
    }
  }
  void wait() override {
    for (auto& [index, pending] : asking_) pending->wait();
  }
  Result<uint32_t> finish() override {
    if (asking_.empty()) return fail("nothing here can keep this computer awake");
    PartHolds granted;
    std::string refusals;
    for (auto& [index, pending] : asking_) {
      if (auto id = pending->finish()) {
        granted.emplace_back(index, *id);
      } else {
        refusals += (refusals.empty() ? "" : "; ") + id.error().message();
      }
    }
    asking_.clear();
    if (granted.empty()) return fail(refusals);
    if (!refusals.empty()) qWarning("keep-awake: held without %s", refusals.c_str());
    return owner_.keep(std::move(granted));
  }
  void abandon() override {
    for (auto& [index, pending] : asking_) pending->abandon();
  }

 private:
  CombinedInhibitor& owner_;
  std::vector<std::pair<size_t, std::unique_ptr<PendingHold>>> asking_;
};

CombinedInhibitor::CombinedInhibitor(std::vector<std::unique_ptr<Inhibitor>> parts) : parts_(std::move(parts)) {
  for (auto& part : parts_) part->setOnChange([this] { reportChange(); });
}

CombinedInhibitor::~CombinedInhibitor() {
  for (auto& part : parts_) part->setOnChange(nullptr);
  while (!holds_.empty()) release(holds_.begin()->first);
}

Result<uint32_t> CombinedInhibitor::hold(const std::string& why) { return holdThroughBegin(why); }

std::unique_ptr<Inhibitor::PendingHold> CombinedInhibitor::begin(const std::string& why) {
  return std::make_unique<Asking>(*this, why);
}

uint32_t CombinedInhibitor::keep(PartHolds holds) {
  if (++lastId_ == 0) ++lastId_;
  holds_.emplace(lastId_, std::move(holds));
  return lastId_;
}

void CombinedInhibitor::release(uint32_t id) {
  auto it = holds_.find(id);
  if (it == holds_.end()) return;
  for (auto [index, partId] : it->second) parts_[index]->release(partId);
  holds_.erase(it);
}

bool CombinedInhibitor::keepsAwake() const {
  return std::any_of(parts_.begin(), parts_.end(), [](const auto& part) { return part->keepsAwake(); });
}

std::string CombinedInhibitor::heldBy(uint32_t id) const {
  auto it = holds_.find(id);
  if (it == holds_.end()) return "";
  std::string names;
  for (auto [index, partId] : it->second) {
    auto name = parts_[index]->heldBy(partId);
    if (!name.empty()) names += (names.empty() ? "" : " and ") + name;
  }
  return names;
}

}  // namespace tessal::app
