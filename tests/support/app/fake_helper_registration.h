#pragma once
// A helper registration whose status the test sets (and flips while a view
// shows it), and whose registration returns what the test gave it.

#include "Stack/helper_registration.h"

namespace tessal::app::testing {

class FakeHelperRegistration final : public HelperRegistration {
 public:
  HelperServiceStatus status() const override { return current; }
  Status registerService() const override { return registerResult; }
  Status runInstaller() const override { return registerResult; }

  HelperServiceStatus current = HelperServiceStatus::notRegistered;
  Status registerResult;
};

}  // namespace tessal::app::testing
