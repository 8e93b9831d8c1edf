#pragma once
// A launchctl for tests: appends each call's arguments as a line to "calls"
// in its folder and prints the folder's "list.out", if any.

#include <filesystem>
#include <string>

#include "tests/support/app/child_programs.h"
#include "tests/support/program_runner.h"

namespace tessal::app::testing {

class RecordingLaunchctl {
 public:
  explicit RecordingLaunchctl(const std::filesystem::path& folder) : folder_(folder) {
    writeExecutable(program(), "#!/bin/sh\necho \"$@\" >> \"" + (folder / "calls").string() + "\"\ncat \"" +
                                   (folder / "list.out").string() + "\" 2>/dev/null\n");
  }
  std::filesystem::path program() const { return folder_ / "launchctl"; }
  void prints(const std::string& text) const { testsupport::writeText(folder_ / "list.out", text); }
  std::string calls() const { return testsupport::readText(folder_ / "calls"); }

 private:
  std::filesystem::path folder_;
};

}  // namespace tessal::app::testing
