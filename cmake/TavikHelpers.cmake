# tavik_module(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module, named tavik_<NAME>; headers are included as
# "module/file.h" from src/.
function(tavik_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tavik_${name} STATIC ${ARG_SOURCES})
  target_include_directories(tavik_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(tavik_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tavik_test(NAME SOURCES ... LIBS ... [LABEL unit|integration|e2e|gui])
# A GoogleTest program registered with CTest, one CTest entry per test.
function(tavik_test name)
  if(NOT TAVIK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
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
  # A ThreadSanitizer build keeps every test target (other lists may refer
  # to it) but builds and registers only the threaded modules' programs.
  set(registered ON)
  if(TAVIK_TSAN AND NOT name IN_LIST TAVIK_TSAN_TESTS)
    set(registered OFF)
  endif()
  if(registered)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TAVIK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVIK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT registered)
    return()
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY TAVIK_TEST_TARGETS ${name})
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
