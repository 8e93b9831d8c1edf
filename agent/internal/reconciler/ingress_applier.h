#pragma once
// Renders and reloads the reverse proxy from the store; implemented by the
// ingress manager.

#include <stop_token>

#include "common/error.h"

namespace tessal::reconciler {

class IngressApplier {
 public:
  virtual ~IngressApplier() = default;
  [[nodiscard]] virtual Status Apply(std::stop_token stop) = 0;
};

}  // namespace tessal::reconciler
