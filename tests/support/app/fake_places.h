#pragma once
// Places in a temporary folder: an empty home folder "home" and a bundle
// tree "Tessal.app/Contents/{MacOS,Helpers,Resources}" beside it, both
// removed with the fixture.

#include <filesystem>

#include "Core/places.h"
#include "tests/support/program_runner.h"

namespace tessal::app::testing {

class FakePlaces {
 public:
  FakePlaces();

  const Places& places() const { return places_; }
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
  Places places_;
};

}  // namespace tessal::app::testing
