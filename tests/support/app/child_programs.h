#pragma once
// Small programs for the tests of the app's child processes: an executable
// script written into a fake bundle, a script line that notes its arguments
// for the test, a bundle whose engine stays silent, and whether a process id
// is gone.

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace tessal::app::testing {

inline void writeExecutable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A shell line that writes its arguments, one a line, to `file`: in a
// temporary file first, then renamed, so a test that finds the file finds
// all of it, however slowly the script runs.
inline std::string noteArguments(const std::filesystem::path& file) {
  const std::string temporary = file.string() + ".tmp";
  return "printf '%s\\n' \"$@\" > '" + temporary + "' && mv '" + temporary + "' '" + file.string() + "'";
}

// A copy of the app (`app`, the bundle's Tessal) in a bundle under
// `folder` whose agent and VM runner start and never answer, and whose
// tunnel tools end at once: the window of an enrolled computer without any
// engine. Returns the copy's Tessal.
inline std::filesystem::path bundleWithSilentEngine(const std::filesystem::path& folder,
                                                    const std::filesystem::path& app) {
  const std::filesystem::path bundle = folder / "Tessal.app";
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  std::filesystem::copy_file(app, bundle / "Contents/MacOS/Tessal");
  // The build bundle's fonts, symbols and images.
  std::filesystem::create_directory_symlink(app.parent_path().parent_path() / "Resources", bundle / "Contents/Resources");
  for (const char* name : {"tessal-agent", "TessalVM"}) {
    writeExecutable(bundle / "Contents/Helpers" / name, "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 1 & wait $!; done\n");
  }
  for (const char* tool : {"wireguard-go", "tunseal"}) writeExecutable(bundle / "Contents/Helpers" / tool, "#!/bin/sh\nexit 0\n");
  return bundle / "Contents/MacOS/Tessal";
}

// Reaped (or never there): a zombie still counts as present.
inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace tessal::app::testing
