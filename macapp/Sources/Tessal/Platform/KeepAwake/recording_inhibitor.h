#pragma once
// The tests' view of the holds: each hold is recorded and released like a
// real one, so whoever holds it behaves the same; it stands in for a real
// sleep manager, or for a machine where nothing can keep awake.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Platform/KeepAwake/inhibitor.h"

namespace tessal::app {

class RecordingInhibitor final : public Inhibitor {
 public:
  // keepsAwake: false for a machine where nothing can keep awake, true for
  // the stand-in of a real sleep manager, whose holds are held by `name`.
  explicit RecordingInhibitor(bool keepsAwake = true, std::string name = "the recorder")
      : keepsAwake_(keepsAwake), name_(std::move(name)) {}
  bool keepsAwake() const override { return keepsAwake_; }
  // Where nothing can keep awake, nothing holds it.
  std::string heldBy(uint32_t id) const override { return keepsAwake_ && holds_.contains(id) ? name_ : ""; }

  [[nodiscard]] Result<uint32_t> hold(const std::string& why) override;
  void release(uint32_t id) override;

  // The holds taken and not released, by id, with their reasons.
  const std::map<uint32_t, std::string>& holds() const { return holds_; }
  // How many holds were ever taken.
  int taken() const { return taken_; }
  // While not empty, holds fail with this reason (a refused creation).
  void refuseWith(std::string reason) { refusal_ = std::move(reason); }

 private:
  std::map<uint32_t, std::string> holds_;
  uint32_t lastId_ = 0;
  int taken_ = 0;
  std::string refusal_;
  bool keepsAwake_;
  std::string name_;
};

}  // namespace tessal::app
