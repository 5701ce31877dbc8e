# Run at install time: writes the launcher with the installed program's own
# path, so that an install to another prefix (cmake --install --prefix)
# points at the program it installed.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(TAVIK_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/${TAVIK_INSTALL_PROGRAM_DIR}/${TAVIK_TRACKER_NAME}")
set(TAVIK_DESKTOP_ICON "MarvessaVA.TAVIKTracker")
configure_file("${TAVIK_DESKTOP_TEMPLATE}" "${root}/share/applications/MarvessaVA.TAVIKTracker.desktop" @ONLY)
message(STATUS "Installing: ${root}/share/applications/MarvessaVA.TAVIKTracker.desktop")
