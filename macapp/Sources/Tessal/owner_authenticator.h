#pragma once
// Asks the person at this computer to prove they own it before a removal
// runs. The app's implementation asks polkit; tests inject their own.
// Fails closed: where nobody can be asked, the answer is unavailable with a
// line naming what is missing, never a yes.

#include <QString>

#include "Core/task.h"
#include "removal_marker.h"

namespace tessal::app {

struct AuthOutcome {
  enum class Kind { authorised, refused, unavailable };
  Kind kind = Kind::refused;
  QString problem;  // unavailable: the line the confirmation shows

  static AuthOutcome authorised() { return {Kind::authorised, {}}; }
  // Refused or dismissed by the user: nothing to say.
  static AuthOutcome refused() { return {Kind::refused, {}}; }
  static AuthOutcome unavailable(QString problem) { return {Kind::unavailable, std::move(problem)}; }
};

class OwnerAuthenticator {
 public:
  virtual ~OwnerAuthenticator() = default;
  // Main thread; waits for the person without blocking the event loop. The
  // mode picks what they are asked to allow.
  virtual Task<AuthOutcome> authenticate(AccountRemoval::Mode mode) = 0;
};

}  // namespace tessal::app
