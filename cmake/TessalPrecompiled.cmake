# Precompiled headers shared by the plain C++ targets: the standard library
# headers most files use, fmt and nlohmann-json (and GoogleTest for the test
# programs) are parsed once per build instead of once per source file.
# Boost.Asio/Beast stay out: a handful of files use them, and every other
# file would pay for loading them. A target reuses one of these with
#   target_precompile_headers(<target> REUSE_FROM tessal_pch)          (or tessal_test_pch)
# which needs its compile flags to match: plain C++ targets only, not Qt's.
set(tessal_pch_headers
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional>
  <string> <string_view> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# Each donor needs a source of its own; an empty one compiles to nothing.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch_donor.cpp CONTENT "")

add_library(tessal_pch OBJECT ${CMAKE_BINARY_DIR}/pch_donor.cpp)
target_link_libraries(tessal_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(tessal_pch PRIVATE ${tessal_pch_headers})

if(TESSAL_BUILD_TESTS)
  add_library(tessal_test_pch OBJECT ${CMAKE_BINARY_DIR}/pch_donor.cpp)
  target_link_libraries(tessal_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest)
  target_precompile_headers(tessal_test_pch PRIVATE ${tessal_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
endif()
