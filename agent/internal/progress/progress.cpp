/*
 * Supplies one shared do-nothing Reporter, a function-local static returned by Nop(), which OrNop
 * substitutes for a null pointer.
 */
#include "agent/internal/progress/progress.h"

namespace tessal::progress {

namespace {

class NopReporter final : public Reporter {
 public:
  void Report(std::string_view, std::string_view, int) override {}
};

}  // namespace

Reporter& Nop() {
  static NopReporter nop;
  return nop;
}

Reporter& OrNop(Reporter* reporter) { return reporter != nullptr ? *reporter : Nop(); }

}  // namespace tessal::progress
