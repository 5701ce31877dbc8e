# The page's libraries: npm packages (frontend/package.json, pinned by its
# lock file, installed into frontend/node_modules by scripts/install-deps)
# whose files the build copies into the page's file set. frontend/vendor-files.json
# maps the name the page asks for to the file inside node_modules.
#
# Sets TAVIK_FRONTEND_VENDOR_NAMES (names below the page's root) and
# TAVIK_FRONTEND_VENDOR_FILES (the absolute files, in the same order); a
# missing file stops the configuration, since the page does not run without it.

set(tavik_vendor_map "${CMAKE_SOURCE_DIR}/frontend/vendor-files.json")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${tavik_vendor_map}" "${CMAKE_SOURCE_DIR}/frontend/package-lock.json")
file(READ "${tavik_vendor_map}" tavik_vendor_json)
string(JSON tavik_vendor_count LENGTH "${tavik_vendor_json}")
set(TAVIK_FRONTEND_VENDOR_NAMES "")
set(TAVIK_FRONTEND_VENDOR_FILES "")
if(tavik_vendor_count GREATER 0)
  math(EXPR tavik_vendor_last "${tavik_vendor_count} - 1")
  foreach(index RANGE ${tavik_vendor_last})
    string(JSON name MEMBER "${tavik_vendor_json}" ${index})
    string(JSON source GET "${tavik_vendor_json}" "${name}")
    set(file "${CMAKE_SOURCE_DIR}/frontend/${source}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "the page's library file ${file} is missing (the npm packages of frontend/package.json): "
        "run scripts/install-deps, or `npm ci --prefix frontend`")
    endif()
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    list(APPEND TAVIK_FRONTEND_VENDOR_NAMES "${name}")
    list(APPEND TAVIK_FRONTEND_VENDOR_FILES "${file}")
  endforeach()
endif()
