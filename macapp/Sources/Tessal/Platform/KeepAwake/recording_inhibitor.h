#pragma once
// The inhibitor where nothing can keep the machine awake (no logind, as on
// CI machines), and the tests' view of the holds: each hold is recorded and
// released like a real one, so whoever holds it behaves the same.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "Platform/KeepAwake/inhibitor.h"

namespace tessal::app {

class RecordingInhibitor final : public Inhibitor {
 public:
  // keepsAwake: false for the machine's fallback, true for the tests' stand-in
  // of a real sleep manager, whose holds are held by `name`.
  explicit RecordingInhibitor(bool keepsAwake = true, std::string name = "the recorder")
      : keepsAwake_(keepsAwake), name_(std::move(name)) {}
  bool keepsAwake() const override { return keepsAwake_; }
  // The fallback holds nothing that keeps the machine awake.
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
