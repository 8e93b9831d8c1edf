#pragma once
// Which accept(2) failures a listening loop should ride out: they concern one
// incoming connection or a passing shortage, not the listening socket itself.

namespace tessal {

bool transientAcceptError(int err);

// Out of descriptors or memory: the listening socket stays readable, so a
// loop that retries at once spins; it should pause before the next accept.
bool acceptOutOfResources(int err);

}  // namespace tessal
