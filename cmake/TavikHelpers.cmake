# tavik_module(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module, named tavik_<NAME>; headers are included as
# "module/file.h" from src/.
function(tavik_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tavik_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavik_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(tavik_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tavik_test(NAME SOURCES ... LIBS ... [LABEL unit|integration|e2e|gui]
#            [TIMEOUT SECONDS] [RESOURCE_LOCK NAME])
# A GoogleTest program registered with CTest, one CTest entry per test.
# Define every test program with it: the sanitizer trees build only these.
function(tavik_test name)
  if(NOT TAVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(TAVIK_TSAN)
    # ThreadSanitizer slows a program down several times over.
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  # A tree keeps every test target (other lists may refer to it) but builds
  # and registers only its share: a ThreadSanitizer tree the threaded
  # modules' programs, any other tree the programs of TAVIK_TEST_LABELS.
  set(registered ON)
  if(TAVIK_TSAN)
    if(NOT name IN_LIST TAVIK_TSAN_TESTS)
      set(registered OFF)
    endif()
  elseif(NOT ARG_LABEL IN_LIST TAVIK_TEST_LABELS)
    set(registered OFF)
  endif()
  if(registered)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavik_test_code(${name})
  target_compile_definitions(${name} PRIVATE
    TAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT registered)
    return()
  endif()
  set(lock "")
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(TAVIK_TEST_GRANULARITY STREQUAL "program")
    # One entry for the whole program: a process per test costs more than
    # most tests do (a sanitizer's start and leak check each time).
    math(EXPR program_timeout "${ARG_TIMEOUT} * 5")
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${program_timeout} ${lock})
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT} ${lock} DISCOVERY_TIMEOUT 60)
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVIK_TEST_TARGETS ${name})
endfunction()

# tavik_test_code(TARGET)
# How test programs compile. Test code only drives the libraries, which keep
# their own optimisation: in the sanitizer trees it is unoptimised (about a
# third quicker to compile there, and checked no less), in an optimised tree
# it gets -O1 with line tables only (about half the time of -O2 -g). A
# program's test files are compiled in batches of eight as unity sources,
# which share the parse of their common headers (a quarter of the time of
# eight files compiled one by one): so the test files of one program must not
# define the same name in their anonymous namespaces, and what several of
# them need belongs in a test header of the module.
function(tavik_test_code target)
  if(TAVIK_SANITIZE OR TAVIK_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O1 -g1)
  endif()
  # A tree configured without unity builds (CMAKE_UNITY_BUILD off) compiles
  # every test file on its own too, as a quick incremental tree for one module.
  if(CMAKE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# tavik_bench(NAME SOURCES ... LIBS ...)
function(tavik_bench name)
  if(NOT TAVIK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE TAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# tavik_fuzz(NAME SOURCES ... LIBS ...)
# A libFuzzer target; only built in the fuzz preset (clang).
function(tavik_fuzz name)
  if(NOT TAVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TAVIK_FUZZ_TARGETS ${name})
endfunction()

# tavik_glob_module(NAME [DEPS ...] [PRIVATE_DEPS ...] [TEST_LIBS ...])
# The module library is every .cpp file of the folder except *_test.cpp and
# *_windows.cpp; every *_test.cpp of the folder goes into one unit-test
# program, NAME_test.
function(tavik_glob_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_LIBS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources "")
  set(test_sources "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${f}")
    elseif(NOT f MATCHES "_windows\\.cpp$")
      list(APPEND lib_sources "${f}")
    endif()
  endforeach()
  if(lib_sources)
    tavik_module(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    # Headers only, so far.
    add_library(tavik_${name} INTERFACE)
    target_include_directories(tavik_${name} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(tavik_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources)
    tavik_test(${name}_test SOURCES ${test_sources} LIBS tavik_${name} ${ARG_TEST_LIBS} LABEL unit)
  endif()
endfunction()

# tavik_group_target(NAME PROPERTY)
# A target that builds every target listed in the global PROPERTY (and what
# those need); call it after all folders are added.
function(tavik_group_target name property)
  get_property(members GLOBAL PROPERTY ${property})
  add_custom_target(${name})
  if(members)
    add_dependencies(${name} ${members})
  endif()
endfunction()

# tavik_all_targets(OUT)
# Every target the project defines, whichever folder defined it.
function(tavik_all_targets out)
  set(dirs "${CMAKE_SOURCE_DIR}")
  set(all "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND all ${targets})
  endwhile()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# tavik_check_test_programs()
# Warns about a program named *_test that tavik_test did not define: the
# sanitizer trees would not build it, so its tests would fail there as not
# built. It is added to tavik_tests all the same.
function(tavik_check_test_programs)
  get_property(known GLOBAL PROPERTY TAVIK_TEST_TARGETS)
  tavik_all_targets(targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if(type STREQUAL "EXECUTABLE" AND t MATCHES "_test$" AND NOT excluded AND NOT t IN_LIST known)
      message(WARNING "${t} is not defined with tavik_test(); define it so, so the sanitizer trees build it")
      add_dependencies(tavik_tests ${t})
    endif()
  endforeach()
endfunction()

# tavik_precompiled_headers()
# With TAVIK_PCH, two small targets hold the tree's precompiled headers: the
# large library headers every file pays for (JSON, fmt, the standard library),
# once for libraries and once, with GoogleTest, for test programs.
# tavik_reuse_precompiled_headers() hands them to the other targets. Call it
# after the compile options are set and before the folders are added.
set(TAVIK_PCH_LIBRARY_HEADERS
  <nlohmann/json.hpp> <fmt/format.h>
  <algorithm> <array> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <thread> <utility> <vector>)
set(TAVIK_PCH_TEST_HEADERS ${TAVIK_PCH_LIBRARY_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
function(tavik_precompiled_headers)
  if(NOT TAVIK_PCH)
    return()
  endif()
  set(source "${CMAKE_BINARY_DIR}/pch/pch_holder.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// Holds the precompiled headers of its target.\n")
  # Static libraries are position-independent code, executables are not: the
  # two compile differently, so each kind gets its own holder.
  add_library(tavik_pch_library OBJECT "${source}")
  target_link_libraries(tavik_pch_library PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(tavik_pch_library PRIVATE ${TAVIK_PCH_LIBRARY_HEADERS})
  if(TAVIK_BUILD_TESTS)
    add_executable(tavik_pch_test EXCLUDE_FROM_ALL "${source}")
    target_link_libraries(tavik_pch_test PRIVATE
      nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock GTest::gtest_main)
    target_precompile_headers(tavik_pch_test PRIVATE ${TAVIK_PCH_TEST_HEADERS})
    # Compiled as the test programs are, or they could not use its header.
    tavik_test_code(tavik_pch_test)
  endif()
endfunction()

# tavik_reuse_precompiled_headers()
# With TAVIK_PCH, every GoogleTest program reuses the test holder's headers
# and every static or object library the library holder's, whichever folder
# defined it; targets that bring their own precompiled headers keep them.
# Call it after all folders are added.
function(tavik_reuse_precompiled_headers)
  if(NOT TAVIK_PCH)
    return()
  endif()
  tavik_all_targets(targets)
  foreach(t IN LISTS targets)
    if(t MATCHES "^tavik_pch_")
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(own OR reused)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND TARGET tavik_pch_test AND "GTest::gtest" IN_LIST libs)
      target_precompile_headers(${t} REUSE_FROM tavik_pch_test)
    elseif(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      target_precompile_headers(${t} REUSE_FROM tavik_pch_library)
    endif()
  endforeach()
endfunction()

# tavik_platform_name(VAR FIELD): the name the brand's platform table
# (src/brand/names_linux.cpp) gives FIELD, such as trackerExecutable; the
# configuration reruns when the table changes.
function(tavik_platform_name var field)
  set(names_file "${CMAKE_SOURCE_DIR}/src/brand/names_linux.cpp")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${names_file}")
  file(STRINGS "${names_file}" name_line REGEX "\\.${field} = \"[^\"]+\"")
  string(REGEX REPLACE ".*\\.${field} = \"([^\"]+)\".*" "\\1" name "${name_line}")
  if(NOT name)
    message(FATAL_ERROR "no ${field} in ${names_file}")
  endif()
  set(${var} "${name}" PARENT_SCOPE)
endfunction()

# tavik_alone_checks()
# With TAVIK_CHECK_ALONE, the target tavik_alone compiles every header under
# src/ on its own, and every source file of the base module (library and
# tests) on its own, without precompiled headers or unity batches: a file that
# compiles only thanks to what a precompiled header or an earlier file of its
# batch included fails here. Unoptimised and without debug information, so it
# stays cheap. Call it after all folders are added.
option(TAVIK_CHECK_ALONE "Build tavik_alone: every header and every base source compiled on its own" OFF)
set(TAVIK_ALONE_SOURCE_TARGETS tavik_base base_test)
function(tavik_alone_object target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF DISABLE_PRECOMPILE_HEADERS ON)
  target_compile_options(${target} PRIVATE -O0 -g0)
  add_dependencies(tavik_alone ${target})
endfunction()
function(tavik_alone_checks)
  if(NOT TAVIK_CHECK_ALONE)
    return()
  endif()
  add_custom_target(tavik_alone ALL)
  if(TARGET tavik_tests)
    add_dependencies(tavik_tests tavik_alone)
  endif()
  # Source files, with the flags and libraries of the target they belong to.
  foreach(owner IN LISTS TAVIK_ALONE_SOURCE_TARGETS)
    if(NOT TARGET ${owner})
      continue()
    endif()
    get_target_property(sources ${owner} SOURCES)
    get_target_property(source_dir ${owner} SOURCE_DIR)
    get_target_property(libs ${owner} LINK_LIBRARIES)
    set(files "")
    foreach(s IN LISTS sources)
      if(s MATCHES "\\.cpp$")
        if(NOT IS_ABSOLUTE "${s}")
          set(s "${source_dir}/${s}")
        endif()
        list(APPEND files "${s}")
      endif()
    endforeach()
    add_library(${owner}_alone OBJECT EXCLUDE_FROM_ALL ${files})
    target_include_directories(${owner}_alone PRIVATE $<TARGET_PROPERTY:${owner},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${owner}_alone PRIVATE $<TARGET_PROPERTY:${owner},COMPILE_DEFINITIONS>)
    if(libs)
      target_link_libraries(${owner}_alone PRIVATE ${libs})
    endif()
    tavik_alone_object(${owner}_alone)
  endforeach()
  # Every header of every module, each in a file of its own that includes
  # only it, compiled as the module's own files are.
  file(GLOB_RECURSE headers RELATIVE "${CMAKE_SOURCE_DIR}/src" CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/*.h")
  list(SORT headers)
  set(by_module "")
  foreach(h IN LISTS headers)
    # A header belongs to the module of its folder (sim/msfs/msfs.h: msfs).
    get_filename_component(folder "${h}" DIRECTORY)
    get_filename_component(module "${folder}" NAME)
    if(NOT TARGET tavik_${module})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${h}" stem)
    set(unit "${CMAKE_BINARY_DIR}/alone/${stem}.cpp")
    file(CONFIGURE OUTPUT "${unit}" CONTENT "#include \"${h}\"\n")
    list(APPEND alone_${module} "${unit}")
    list(APPEND by_module ${module})
  endforeach()
  list(REMOVE_DUPLICATES by_module)
  foreach(module IN LISTS by_module)
    set(target tavik_${module}_headers_alone)
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${alone_${module}})
    # The module's own include paths and definitions, taken without linking
    # its library, so that the check builds no library the tree would not
    # build anyway (no header under src/ is generated).
    get_target_property(type tavik_${module} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_link_libraries(${target} PRIVATE tavik_${module})
    else()
      target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:tavik_${module},INCLUDE_DIRECTORIES>)
      target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:tavik_${module},COMPILE_DEFINITIONS>)
    endif()
    if(TARGET GTest::gtest)
      # Test headers beside the code (flight_test_util.h) use GoogleTest.
      target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
      target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
    endif()
    tavik_alone_object(${target})
  endforeach()
endfunction()
