/*
 * Makes a temporary home folder and an empty app bundle tree beside it, both created as soon as
 * the fixture is built.
 */
#include "tests/support/app/fake_places.h"

namespace tessal::app::testing {

FakePlaces::FakePlaces() : places_(dir_.path() / "home", dir_.path() / "Tessal.app") {
  std::filesystem::create_directories(places_.home());
  for (const char* folder : {"Contents/MacOS", "Contents/Helpers", "Contents/Resources"}) {
    std::filesystem::create_directories(places_.bundle() / folder);
  }
}

}  // namespace tessal::app::testing
