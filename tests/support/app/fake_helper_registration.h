#pragma once
// A helper registration whose status the test sets (and flips while a view
// shows it) and counts the reads of, and whose registration returns what
// the test gave it, after running `whileRegistering` (on the registering
// thread) when set; its administrator's command is the test's too.

#include <functional>

#include "Stack/helper_registration.h"

namespace tessal::app::testing {

class FakeHelperRegistration final : public HelperRegistration {
 public:
  HelperServiceStatus status() const override {
    ++statusReads;
    return current;
  }
  Status registerService() const override { return registered(); }
  Status runInstaller() const override { return registered(); }
  std::string adminCommand() const override { return command; }
  bool runsAsRoot() const override { return asRoot; }

  HelperServiceStatus current = HelperServiceStatus::notRegistered;
  Status registerResult;
  std::string command;                     // the administrator's, by hand
  bool asRoot = false;                     // set before a view shows it
  std::function<void()> whileRegistering;  // may block, or throw
  mutable int statusReads = 0;             // on the main thread

 private:
  Status registered() const {
    if (whileRegistering) whileRegistering();
    return registerResult;
  }
};

}  // namespace tessal::app::testing
