# The installation: the three programs side by side with VERSION.txt, the
# icon file and the front-end files in "ui", as the installation check
# expects them beside the tracker; a launcher (.desktop file) and its icon;
# a command in bin. `cmake --install` puts it below the prefix; the target
# tavik_stage installs it into stage/ of the build tree on every build, for
# the demo and the tests.
#
#   <prefix>/lib/TAVIKTracker/      TAVIKTracker, TAVIKTrackerBridge,
#                                   TAVIKTrackerUpdater-v2, VERSION.txt,
#                                   TAVIKTracker.ico, ui/
#   <prefix>/bin/TAVIKTracker       link to the program
#   <prefix>/share/applications/MarvessaVA.TAVIKTracker.desktop
#   <prefix>/share/icons/hicolor/32x32/apps/MarvessaVA.TAVIKTracker.png

set(TAVIK_INSTALL_PROGRAM_DIR "lib/TAVIKTracker" CACHE STRING
  "Folder below the prefix that holds the programs and their files")

# The version the build carries, from the brand's one constant.
set(brand_header "${CMAKE_SOURCE_DIR}/src/brand/brand.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${brand_header}")
file(STRINGS "${brand_header}" version_line REGEX "kBuildVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kBuildVersion = \"([^\"]+)\".*" "\\1" TAVIK_BUILD_VERSION "${version_line}")
if(NOT TAVIK_BUILD_VERSION)
  message(FATAL_ERROR "no kBuildVersion in ${brand_header}")
endif()
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/packaging/VERSION.txt" CONTENT "${TAVIK_BUILD_VERSION}\n")

set(tavik_installed_programs "")
foreach(program IN ITEMS tavik_tracker tavik_bridge tavik_updater)
  if(TARGET ${program})
    list(APPEND tavik_installed_programs ${program})
  endif()
endforeach()

if(tavik_installed_programs)
  install(TARGETS ${tavik_installed_programs} RUNTIME DESTINATION "${TAVIK_INSTALL_PROGRAM_DIR}" COMPONENT tracker)
endif()
install(FILES "${CMAKE_BINARY_DIR}/packaging/VERSION.txt" "${CMAKE_SOURCE_DIR}/packaging/TAVIKTracker.ico"
  DESTINATION "${TAVIK_INSTALL_PROGRAM_DIR}" COMPONENT tracker)
install(DIRECTORY "${CMAKE_SOURCE_DIR}/frontend/dist/" DESTINATION "${TAVIK_INSTALL_PROGRAM_DIR}/ui" COMPONENT tracker)
include(FrontendVendor)
foreach(name file IN ZIP_LISTS TAVIK_FRONTEND_VENDOR_NAMES TAVIK_FRONTEND_VENDOR_FILES)
  get_filename_component(folder "${name}" DIRECTORY)
  get_filename_component(base "${name}" NAME)
  install(FILES "${file}" DESTINATION "${TAVIK_INSTALL_PROGRAM_DIR}/ui/${folder}" RENAME "${base}" COMPONENT tracker)
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/packaging/TAVIKTracker.png"
  DESTINATION share/icons/hicolor/32x32/apps RENAME MarvessaVA.TAVIKTracker.png COMPONENT tracker)

# The launcher and the command in bin name the tracker as it is built (the
# brand's platform table names it); without the program there is neither.
if(TARGET tavik_tracker)
  install(CODE "
    set(TAVIK_INSTALL_PROGRAM_DIR \"${TAVIK_INSTALL_PROGRAM_DIR}\")
    set(TAVIK_TRACKER_NAME \"$<TARGET_FILE_NAME:tavik_tracker>\")
    set(TAVIK_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/TAVIKTracker.desktop.in\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK \"../${TAVIK_INSTALL_PROGRAM_DIR}/\${TAVIK_TRACKER_NAME}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${TAVIK_TRACKER_NAME}\" SYMBOLIC)
  " COMPONENT tracker)
  install(SCRIPT "${CMAKE_SOURCE_DIR}/packaging/install_desktop_entry.cmake" COMPONENT tracker)
endif()

# The staged installation in the build tree.
set(TAVIK_STAGE_DIR "${CMAKE_BINARY_DIR}/stage")
set(TAVIK_STAGE_PROGRAM_DIR "${TAVIK_STAGE_DIR}/${TAVIK_INSTALL_PROGRAM_DIR}")
add_custom_target(tavik_stage ALL
  COMMAND "${CMAKE_COMMAND}" --install "${CMAKE_BINARY_DIR}" --prefix "${TAVIK_STAGE_DIR}" --component tracker
  COMMENT "Staging the installation in ${TAVIK_STAGE_DIR}"
  VERBATIM)
if(tavik_installed_programs)
  add_dependencies(tavik_stage ${tavik_installed_programs})
endif()

# The layout judged by the program's own installation check; it needs the
# tracker program to be complete. It checks what a user installs, so it runs
# with the process-level tests.
if(TAVIK_BUILD_TESTS AND TARGET tavik_tracker)
  tavik_test(install_layout_test SOURCES "${CMAKE_SOURCE_DIR}/tests/install/install_layout_test.cpp"
    LIBS tavik_installhealth tavik_brand tavik_testsupport
    LABEL e2e TIMEOUT 120)
  if(TARGET install_layout_test)
    target_compile_definitions(install_layout_test PRIVATE
      TAVIK_CMAKE_COMMAND="${CMAKE_COMMAND}"
      TAVIK_STAGE_DIR="${TAVIK_STAGE_DIR}"
      TAVIK_INSTALL_PROGRAM_DIR="${TAVIK_INSTALL_PROGRAM_DIR}")
    set_target_properties(install_layout_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests/install")
    add_dependencies(install_layout_test tavik_stage)
  endif()
endif()
