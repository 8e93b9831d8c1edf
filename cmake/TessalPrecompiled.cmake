# A precompiled header shared by the libraries: the standard library headers
# most files use, fmt and nlohmann-json are parsed once per build instead of
# once per compile (a batch of files). Loading it costs up to a second of
# system time per compile, so it holds only what most library files use:
# Boost.Asio/Beast stay out (a handful of files use them), and the tests have
# none (their time goes into compiling the test bodies, not into parsing
# GoogleTest). A target
# reuses it with
#   target_precompile_headers(<target> REUSE_FROM tessal_pch)
# which needs its compile flags to match: plain C++ targets only, not Qt's.
set(tessal_pch_headers
  <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional>
  <string> <string_view> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# The donor target needs a source; an empty one compiles to nothing.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch_donor.cpp CONTENT "")

add_library(tessal_pch OBJECT ${CMAKE_BINARY_DIR}/pch_donor.cpp)
target_link_libraries(tessal_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(tessal_pch PRIVATE ${tessal_pch_headers})

