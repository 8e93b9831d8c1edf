#include "agent/internal/reconciler/transient.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "agent/internal/runtime/container/engine_answer.h"

namespace tessal::reconciler {

bool isTransient(const Error& err) {
  // "start 400: ... no such file or directory" is the engine refusing the
  // container, not the socket going away.
  if (is(err, container::ErrEngineAnswer)) return false;
  static constexpr std::array<std::string_view, 6> kTexts = {
      "connection refused", "EOF", "dial unix", "broken pipe", "connection reset", "no such file or directory"};
  const std::string& text = err.message();
  return std::ranges::any_of(kTexts, [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

}  // namespace tessal::reconciler
