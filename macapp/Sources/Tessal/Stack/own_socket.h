#pragma once
// Whether a path names a unix socket that belongs to this user: a socket
// another user planted at a shared path (under /tmp) is never spoken to nor
// taken as a sign that our own peer is up. The link itself is checked
// (lstat), so a symbolic link to our socket does not count either.

#include <string>

namespace tessal::app {

bool isOwnSocket(const std::string& path);

}  // namespace tessal::app
