#pragma once
// Registers the typeface files carried in the bundle's "fonts" folder, once
// at start-up before any window exists, and remembers whether the regular
// Inter face can be used. Nothing here fails: whatever goes wrong leaves
// the system font in place.

#include <filesystem>

namespace tessal::app::FontRegistration {

// Registers every direct entry of `folder` whose extension is "otf" or
// "ttf" in any letter case (subfolders are not entered), then recomputes
// interAvailable(). A missing or unreadable folder changes nothing.
void registerBundledFonts(const std::filesystem::path& folder);
// The bundle's own "Contents/Resources/fonts".
void registerBundledFonts();

// True once the family "Inter" offers the style "Regular" (registered here
// or installed on the system). Main thread only.
bool interAvailable();

}  // namespace tessal::app::FontRegistration
