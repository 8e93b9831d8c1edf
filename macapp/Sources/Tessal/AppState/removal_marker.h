#pragma once
// The kinds of account removal, and the marker file that exists while one
// is under way ("removal-in-progress.json" in the app folder), so an
// interrupted removal resumes at the next launch. The marker holds no
// secret; every file error is ignored (an unreadable marker is no marker).

#include <filesystem>
#include <optional>
#include <string_view>

#include "Core/places.h"

namespace tessal::app {

namespace AccountRemoval {

enum class Mode { leaveAccount, leaveAccountOffline, clearLeftovers };

std::string_view rawValue(Mode mode);
// Exactly a raw value (letter case counts), else none.
std::optional<Mode> modeNamed(std::string_view text);

}  // namespace AccountRemoval

namespace RemovalMarker {

std::filesystem::path path(const Places& places);
// The mode of a readable JSON object of strings with a known "mode", else none.
std::optional<AccountRemoval::Mode> pending(const Places& places);
// {"mode":"<raw value>"}, replacing the file whole, so a crash never leaves
// a half file behind.
void write(const Places& places, AccountRemoval::Mode mode);
void clear(const Places& places);

}  // namespace RemovalMarker

}  // namespace tessal::app
