#pragma once
// A copy of the app's binary in a bundle of its own whose agent, VM runner
// and tunnel tools are scripts that end at once: the app's cloud side and
// views without any engine. Its resources are those of the built bundle.

#include <filesystem>

#include "tests/support/app/child_programs.h"

namespace tessal::app::testing {

// The copy's executable, made in `folder`.
inline std::filesystem::path makeQuietBundle(const std::filesystem::path& folder, const std::filesystem::path& app) {
  namespace fs = std::filesystem;
  const fs::path bundle = folder / "Tessal.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(app, bundle / "Contents/MacOS/Tessal");
  fs::create_directory_symlink(app.parent_path().parent_path() / "Resources", bundle / "Contents/Resources");
  for (const char* name : {"tessal-agent", "TessalVM", "wireguard-go", "tunseal"}) {
    writeExecutable(bundle / "Contents/Helpers" / name, "#!/bin/sh\nexit 0\n");
  }
  return bundle / "Contents/MacOS/Tessal";
}

}  // namespace tessal::app::testing
