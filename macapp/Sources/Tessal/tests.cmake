# The app's tests, run through CTest with the offscreen platform:
#   tessal_app_core_test   every *_test.cpp of the core folders (label "app")
#   tessal_app_view_test   those of the QML folders (label "app-view")
#   tessal_app_scheduler_asan_test   the scheduler's tests under AddressSanitizer
# Fakes shared by later tests live in tests/support/app.

set(app_support_dir ${PROJECT_SOURCE_DIR}/tests/support/app)
file(GLOB app_support CONFIGURE_DEPENDS ${app_support_dir}/*.cpp)
list(FILTER app_support EXCLUDE REGEX "_main\\.cpp$")
add_library(tessal_app_test_support STATIC ${app_support})
target_link_libraries(tessal_app_test_support PUBLIC tessal_app_core)

# A desktop's inhibitor on a test's own session bus, recording its calls
# (the keep-awake tests).
add_executable(tessal_inhibit_standin ${app_support_dir}/inhibit_standin_main.cpp)
target_link_libraries(tessal_inhibit_standin PRIVATE Qt6::Core Qt6::DBus)

# The agent's or the VM runner's manager in a process of its own, for a
# test to kill outright (the hosting programs' lifetime tests).
add_executable(tessal_manager_host ${app_support_dir}/manager_host_main.cpp)
target_link_libraries(tessal_manager_host PRIVATE tessal_app_core)

# No test reaches a real cloud, connectivity check or update feed: the
# addresses point at loopback. (The test mains set the same ones: gtest_discover_tests
# passes one variable only.)
set(app_test_env
  "QT_QPA_PLATFORM=offscreen"
  "TESSAL_API_BASE_URL=http://127.0.0.1:9"
  "TESSAL_DASHBOARD_URL=http://127.0.0.1:9"
  "TESSAL_WEBAPP_URL=http://127.0.0.1:9"
  "TESSAL_CONNECTIVITY_URL=http://127.0.0.1:9"
  "TESSAL_UPDATE_FEED_URL=http://127.0.0.1:9"
  "TESSAL_SUPABASE_ANON_KEY=test-anon-key")

# Tests that start the bundle's programs (the agent, the VM runner) or let
# an agent reach the shared dockerd run apart, under the lock the
# integration tests share.
set(peer_tests ${core_tests})
list(FILTER peer_tests INCLUDE REGEX "_peer_test\\.cpp$")
list(FILTER core_tests EXCLUDE REGEX "_peer_test\\.cpp$")

add_executable(tessal_app_core_test ${core_tests} ${app_support_dir}/core_test_main.cpp)
# Only Core, Network and Test besides the core: a GUI dependency in the core
# fails this link.
target_link_libraries(tessal_app_core_test PRIVATE tessal_app_core tessal_app_test_support tessal_config
  Qt6::Core Qt6::Network Qt6::Test GTest::gmock GTest::gtest)
target_compile_definitions(tessal_app_core_test PRIVATE
  TESSAL_HELPER_INSTALLER="$<TARGET_FILE:tessal-helper-install>" TESSAL_SOURCE_TREE="${PROJECT_SOURCE_DIR}"
  TESSAL_INHIBIT_STANDIN="$<TARGET_FILE:tessal_inhibit_standin>")
add_dependencies(tessal_app_core_test tessal-helper-install tessal_inhibit_standin)
gtest_discover_tests(tessal_app_core_test DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS app ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

add_executable(tessal_app_peer_test ${peer_tests} ${app_support_dir}/core_test_main.cpp)
target_link_libraries(tessal_app_peer_test PRIVATE tessal_app_core tessal_app_test_support tessal_config
  Qt6::Core Qt6::Network Qt6::Test GTest::gmock GTest::gtest)
target_compile_definitions(tessal_app_peer_test PRIVATE
  TESSAL_AGENT_BIN="$<TARGET_FILE:tessal-agent>" TESSAL_VM_BIN="$<TARGET_FILE:TessalVM>"
  TESSAL_HELPER_BIN="$<TARGET_FILE:tessal-helper>"
  TESSAL_DOCKER_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures/docker"
  TESSAL_LAUNCHCTL_STANDIN="${PROJECT_SOURCE_DIR}/tools/launchctl"
  TESSAL_BUNDLE="${TESSAL_BUNDLE_DIR}" TESSAL_SOURCE_TREE="${PROJECT_SOURCE_DIR}"
  TESSAL_MANAGER_HOST="$<TARGET_FILE:tessal_manager_host>")
add_dependencies(tessal_app_peer_test tessal-agent TessalVM tessal-helper tessal_bundle_resources tessal_bundle_helpers
  tessal_manager_host)
gtest_discover_tests(tessal_app_peer_test DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS integration RESOURCE_LOCK dockerd FIXTURES_REQUIRED machine_state
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# The real binary under an X server of the test's own (Xvfb): its hand-off,
# window and quit. Apart, under the integration lock: its agents reach the
# shared dockerd.
file(GLOB shell_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Shell/*_test.cpp)
add_executable(tessal_app_shell_test ${shell_tests} ${app_support_dir}/core_test_main.cpp)
# Gui only for the pictures of the test's screen (QImage).
target_link_libraries(tessal_app_shell_test PRIVATE tessal_app_core tessal_app_test_support tessal_config
  Qt6::Core Qt6::Gui Qt6::Network Qt6::Test GTest::gmock GTest::gtest)
target_compile_definitions(tessal_app_shell_test PRIVATE
  TESSAL_APP_BIN="$<TARGET_FILE:Tessal>" TESSAL_SOURCE_TREE="${PROJECT_SOURCE_DIR}"
  TESSAL_GRAB_DIR="${CMAKE_CURRENT_BINARY_DIR}/grabs")
add_dependencies(tessal_app_shell_test Tessal tessal_bundle_resources tessal_bundle_helpers)
gtest_discover_tests(tessal_app_shell_test DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS integration RESOURCE_LOCK dockerd FIXTURES_REQUIRED machine_state
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

set(view_tests)
foreach(folder Design Design/Components Views Views/Popover Views/Pages Views/Settings Views/Window Views/Home)
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
  list(APPEND view_tests ${found})
endforeach()
# Onboarding's other tests are the core's (its models).
file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Onboarding/*_view_test.cpp)
list(APPEND view_tests ${found})
# The font tests run under a fontconfig of their own (see their main).
set(font_tests ${view_tests})
list(FILTER font_tests INCLUDE REGEX "/Design/font_[^/]*_test\\.cpp$")
list(FILTER view_tests EXCLUDE REGEX "/Design/font_[^/]*_test\\.cpp$")
add_executable(tessal_app_font_test ${font_tests} ${app_support_dir}/font_test_main.cpp)
target_link_libraries(tessal_app_font_test PRIVATE tessal_kit Qt6::Gui GTest::gtest)
gtest_discover_tests(tessal_app_font_test DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS app-view ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

add_executable(tessal_app_view_test ${view_tests} ${app_support_dir}/view_test_main.cpp)
target_link_libraries(tessal_app_view_test PRIVATE tessal_views tessal_viewsplugin tessal_onboardingplugin tessal_kitplugin
  tessal_app_test_support Qt6::Quick Qt6::Test GTest::gmock GTest::gtest)
# Grabs go to the build tree for a person to look at.
target_compile_definitions(tessal_app_view_test PRIVATE
  TESSAL_QML_IMPORT_DIR="${CMAKE_CURRENT_BINARY_DIR}/qml"
  TESSAL_APP_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
  TESSAL_BUNDLE_RESOURCES="${TESSAL_BUNDLE_DIR}/Contents/Resources"
  TESSAL_GRAB_DIR="${CMAKE_CURRENT_BINARY_DIR}/grabs" TESSAL_SOURCE_TREE="${PROJECT_SOURCE_DIR}"
  TESSAL_INHIBIT_STANDIN="$<TARGET_FILE:tessal_inhibit_standin>")
add_dependencies(tessal_app_view_test tessal_bundle_resources tessal_inhibit_standin)
gtest_discover_tests(tessal_app_view_test DISCOVERY_MODE PRE_TEST
  PROPERTIES LABELS app-view ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software")

# AddressSanitizer over the scheduler alone (owners destroyed while their
# loops sleep): a small target, so CI does not build the tree twice.
set(core_dir ${CMAKE_CURRENT_SOURCE_DIR}/Core)
add_executable(tessal_app_scheduler_asan_test
  ${core_dir}/cancel.cpp ${core_dir}/timer_queue.cpp ${core_dir}/continuous_clock.cpp
  ${app_support_dir}/fake_scheduler.cpp ${core_dir}/scheduler_test.cpp)
target_include_directories(tessal_app_scheduler_asan_test PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(tessal_app_scheduler_asan_test PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_link_options(tessal_app_scheduler_asan_test PRIVATE -fsanitize=address)
target_link_libraries(tessal_app_scheduler_asan_test PRIVATE GTest::gtest GTest::gtest_main)
add_test(NAME tessal_app_scheduler_asan COMMAND tessal_app_scheduler_asan_test)
set_tests_properties(tessal_app_scheduler_asan PROPERTIES LABELS app)

add_test(NAME tessal_app_version COMMAND Tessal --version)
set_tests_properties(tessal_app_version PROPERTIES LABELS app ENVIRONMENT "${app_test_env}"
  PASS_REGULAR_EXPRESSION "^Tessal ${TESSAL_APP_VERSION} \\(${TESSAL_APP_BUILD}\\)\n$")

# The bundle's launcher entry must be one the desktop accepts, or the
# browser's "tessal:" address never reaches the app.
add_test(NAME tessal_app_desktop_file
  COMMAND desktop-file-validate ${TESSAL_BUNDLE_DIR}/Contents/Resources/tessal.desktop)
set_tests_properties(tessal_app_desktop_file PROPERTIES LABELS app)

# qmllint over the QML modules, once they hold .qml files (Qt makes the
# all_qmllint target with the first one). It only lints; the modules are
# built already.
function(tessal_app_qmllint_test)
  if(TARGET all_qmllint)
    add_test(NAME tessal_app_qmllint COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target all_qmllint)
    set_tests_properties(tessal_app_qmllint PROPERTIES LABELS app-view)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tessal_app_qmllint_test)

# The app's folders, its root one of them, form floors: none uses a folder
# that uses it back, none holds more than 30 units.
add_test(NAME tessal_app_floors COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-app-floors)
set_tests_properties(tessal_app_floors PROPERTIES LABELS app)
