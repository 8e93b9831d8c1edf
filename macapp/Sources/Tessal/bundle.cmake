# Fills the bundle tree beside the executable:
#   Contents/Resources/fonts   the Inter faces from Debian's fonts-inter
#   Contents/Resources/icons   the symbols' icons (Design/symbols.txt)
#   Contents/Resources/tessal.desktop   the launcher entry that also makes the
#                              app the handler of "tessal:" addresses
#   Contents/Helpers           the other programs, each once its target exists
#                              (the root helper, tunseal and the helper's
#                              installer are built there in place), and links
#                              to the system's docker and wireguard-go
# Every other file is a copy made by a rule with its source as dependency, so a
# second build copies nothing.

set(tessal_font_dir /usr/share/fonts/opentype/inter)
set(tessal_bundle_files)
foreach(face Inter-Regular Inter-Medium Inter-SemiBold)
  set(out ${TESSAL_BUNDLE_DIR}/Contents/Resources/fonts/${face}.otf)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${tessal_font_dir}/${face}.otf ${out}
    DEPENDS ${tessal_font_dir}/${face}.otf
    COMMENT "bundle: fonts/${face}.otf" VERBATIM)
  list(APPEND tessal_bundle_files ${out})
endforeach()
# The agent's compose driver runs the docker tool named in agent.yml: a link
# to the system's own when one is installed, with an empty configuration
# folder beside it.
find_program(TESSAL_DOCKER_CLI docker)
if(TESSAL_DOCKER_CLI)
  set(out ${TESSAL_BUNDLE_DIR}/Contents/Helpers/docker)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSAL_BUNDLE_DIR}/Contents/Helpers/docker-config
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${TESSAL_DOCKER_CLI} ${out}
    COMMENT "bundle: Helpers/docker" VERBATIM)
  list(APPEND tessal_bundle_files ${out})
endif()
# The tunnel's WireGuard program: a link to Debian's. The root helper runs
# only the bundle's own tools, so the tunnel cannot start without it.
set(TESSAL_WIREGUARD_GO /usr/bin/wireguard-go CACHE FILEPATH "wireguard-go the bundle links to")
if(EXISTS ${TESSAL_WIREGUARD_GO})
  set(out ${TESSAL_BUNDLE_DIR}/Contents/Helpers/wireguard-go)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${TESSAL_WIREGUARD_GO} ${out}
    COMMENT "bundle: Helpers/wireguard-go" VERBATIM)
  list(APPEND tessal_bundle_files ${out})
endif()
# Contents/Resources/icons: one SVG per symbol name the views use, from
# Debian's adwaita-icon-theme (its licence beside them).
set(tessal_icon_theme /usr/share/icons/Adwaita/scalable)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/Design/symbols.txt symbol_lines REGEX "^[a-z]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Design/symbols.txt)
foreach(line ${symbol_lines})
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 symbol)
  list(GET fields 1 icon)
  set(out ${TESSAL_BUNDLE_DIR}/Contents/Resources/icons/${symbol}.svg)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${tessal_icon_theme}/${icon} ${out}
    DEPENDS ${tessal_icon_theme}/${icon}
    COMMENT "bundle: icons/${symbol}.svg" VERBATIM)
  list(APPEND tessal_bundle_files ${out})
endforeach()
set(out ${TESSAL_BUNDLE_DIR}/Contents/Resources/icons/COPYING-adwaita-icon-theme)
add_custom_command(OUTPUT ${out}
  COMMAND ${CMAKE_COMMAND} -E copy /usr/share/doc/adwaita-icon-theme/copyright ${out}
  DEPENDS /usr/share/doc/adwaita-icon-theme/copyright VERBATIM)
list(APPEND tessal_bundle_files ${out})

# The VM images the app hands the runner: the passthrough backend boots no
# kernel, so they are small files that name the backend.
foreach(image Image initramfs.img)
  set(out ${TESSAL_BUNDLE_DIR}/Contents/Resources/vm/${image})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E echo "passthrough backend: no guest kernel" > ${out}
    COMMENT "bundle: vm/${image}" VERBATIM)
  list(APPEND tessal_bundle_files ${out})
endforeach()
# The launcher entry: the desktop hands "tessal:" addresses (the browser
# sign-in's way back) to the bundle's program. A small build-time program
# writes it with the rules of the app's autostart entry, so both open the
# app from every opener whatever the build folder's name.
add_executable(tessal-desktop-entry ${CMAKE_CURRENT_SOURCE_DIR}/Platform/desktop_entry_main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Platform/desktop_exec.cpp)
target_include_directories(tessal-desktop-entry PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set(out ${TESSAL_BUNDLE_DIR}/Contents/Resources/tessal.desktop)
add_custom_command(OUTPUT ${out}
  COMMAND tessal-desktop-entry ${TESSAL_BUNDLE_DIR}/Contents/MacOS/Tessal ${out}
  DEPENDS tessal-desktop-entry
  COMMENT "bundle: tessal.desktop" VERBATIM)
list(APPEND tessal_bundle_files ${out})
add_custom_target(tessal_bundle_resources ALL DEPENDS ${tessal_bundle_files})

# The helper programs come from other folders, which the top level may add
# before or after this one: the check runs once all of them are configured.
function(tessal_place_helpers)
  set(outputs)
  # Each program's target carries its name.
  foreach(name tessal-agent TessalVM tessal-helper tunseal launchctl)
    set(target ${name})
    set(out ${TESSAL_BUNDLE_DIR}/Contents/Helpers/${name})
    if(TARGET ${target})
      get_target_property(built_in ${target} RUNTIME_OUTPUT_DIRECTORY)
      get_target_property(built_as ${target} OUTPUT_NAME)
      if(NOT built_as)
        set(built_as ${target})
      endif()
      if(built_in STREQUAL "${TESSAL_BUNDLE_DIR}/Contents/Helpers" AND built_as STREQUAL name)
        # Built in place already (the root helper and tunseal sit side by side).
        continue()
      endif()
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${out}
        DEPENDS ${target} $<TARGET_FILE:${target}>
        COMMENT "bundle: Helpers/${name}" VERBATIM)
      list(APPEND outputs ${out})
    elseif(name STREQUAL "launchctl" AND EXISTS ${PROJECT_SOURCE_DIR}/tools/launchctl
           AND NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/tools/launchctl)
      # The stand-in may be a script rather than a built program.
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/tools/launchctl ${out}
        DEPENDS ${PROJECT_SOURCE_DIR}/tools/launchctl
        COMMENT "bundle: Helpers/launchctl" VERBATIM)
      list(APPEND outputs ${out})
    endif()
  endforeach()
  add_custom_target(tessal_bundle_helpers ALL DEPENDS ${outputs})
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tessal_place_helpers)
