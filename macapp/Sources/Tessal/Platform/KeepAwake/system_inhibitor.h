#pragma once
// The machine's inhibitor: the desktop's on the session bus together with
// logind's lock where logind runs; a recorder that keeps nothing awake
// where neither can be asked (no session bus and no logind, as on CI).

#include <memory>

#include "Platform/KeepAwake/inhibitor.h"

namespace tessal::app {

std::unique_ptr<Inhibitor> systemInhibitor();

}  // namespace tessal::app
