#pragma once
// The "verify-release" command: checks a release artefact's detached
// minisign signature against the trusted release keys and exits.

namespace tessal::agent {

// argv[0] is "verify-release". Every message goes to standard error.
// Returns the exit status: 0 verified, 1 rejected, 2 no release key trusted
// or a usage or read failure.
int runVerifyRelease(int argc, char** argv);

}  // namespace tessal::agent
