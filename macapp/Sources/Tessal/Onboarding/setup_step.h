#pragma once
// The steps of the first-run set-up, in their order; the raw values are the
// step dots' index (the five before done, of 5).

#include <array>
#include <optional>

namespace tessal::app {

// `register` is a C++ keyword: the registration of this computer.
enum class SetupStep { systemCheck = 0, permissions = 1, login = 2, registration = 3, trustKey = 4, done = 5 };

inline constexpr std::array<SetupStep, 6> allSetupSteps = {SetupStep::systemCheck, SetupStep::permissions,
                                                           SetupStep::login,       SetupStep::registration,
                                                           SetupStep::trustKey,    SetupStep::done};

// None outside 0 to 5.
constexpr std::optional<SetupStep> setupStepFromRaw(int raw) {
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<SetupStep>(raw);
}

}  // namespace tessal::app
