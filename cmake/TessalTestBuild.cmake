# Test programs are compiled for a quick build rather than for speed: -Og
# takes about half the compiler time of -O2 on the test bodies (GoogleTest's
# macros and fixtures are most of the code), the tests spend their time
# waiting on processes, sockets and disks rather than in their own code, and
# the libraries under test stay built exactly as they ship.
#
# Called once all targets exist: every executable named *_test in the tree.
function(tessal_build_tests_quickly dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_test$")
      target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tessal_build_tests_quickly(${subdir})
  endforeach()
endfunction()
