# tessal_package(<target> [DEPS libs...] [TEST_DEPS libs...])
#
# One folder is one static library: every .cpp in the folder except *_test.cpp.
# The *_test.cpp files of the folder form <target>_test, registered with CTest.
# Headers are included by their path from the repository root.
function(tessal_package target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    # A package whose first file is still being written.
    message(STATUS "${target}: no sources yet, skipped")
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_precompile_headers(${target} REUSE_FROM tessal_pch)
  # The shared header was compiled with fmt's and JSON's settings; a package
  # that uses neither still needs them, or GCC skips the header.
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  if(TESSAL_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${target}_test ${tests})
      target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "TESSAL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    endif()
  endif()
endfunction()
