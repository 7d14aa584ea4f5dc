# Helpers shared by every package's CMakeLists.txt.
include(GoogleTest)

# The agent's version text, one for the whole build. A build may be given another one
# (the update tests make a second agent so); it must be three numbers and an optional
# label of letters, digits, dots and hyphens.
set(VINTREL_VERSION_TEXT "" CACHE STRING
  "The agent's version text, such as 0.4.0 or 0.4.0-rc.1; empty: the project's version")
if(VINTREL_VERSION_TEXT)
  set(VINTREL_VERSION ${VINTREL_VERSION_TEXT})
else()
  set(VINTREL_VERSION ${PROJECT_VERSION})
endif()
if(NOT VINTREL_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-[0-9A-Za-z.-]*)?$")
  message(FATAL_ERROR "VINTREL_VERSION_TEXT: \"${VINTREL_VERSION}\" isn't a version such as 0.4.0 or 0.4.0-rc.1")
endif()
# Windows' numeric form of it (no label), for the version resource.
set(VINTREL_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
if(CMAKE_MATCH_4)
  set(VINTREL_VERSION_PRERELEASE 1)
else()
  set(VINTREL_VERSION_PRERELEASE 0)
endif()

# The presets, and so the tests and CI, build warning-free or not at all.
option(VINTREL_WERROR "Treat compiler warnings in the project's own code as errors" OFF)

add_library(vintrel_options INTERFACE)
target_compile_options(vintrel_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(VINTREL_WERROR)
  target_compile_options(vintrel_options INTERFACE -Werror)
endif()
target_include_directories(vintrel_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(vintrel_options INTERFACE VINTREL_VERSION="${VINTREL_VERSION}")
if(WIN32)
  target_compile_definitions(vintrel_options INTERFACE
    UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  target_link_options(vintrel_options INTERFACE -static)
  # Every function and datum in a section of its own, so that an executable linked with
  # --gc-sections (the agent, the tray program) keeps only what it reaches.
  target_compile_options(vintrel_options INTERFACE -ffunction-sections -fdata-sections)
  # Line tables, so that a crash in a shipped executable can be read from its separate
  # debug file (vintrel_shipped); they don't change the code.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(vintrel_options INTERFACE -g1)
  endif()
endif()
if(NOT WIN32 AND CMAKE_BUILD_TYPE STREQUAL "Release")
  # What Debian builds its own programs with: a position-independent executable, fortified
  # string calls, stack protection and read-only relocations bound at start.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  target_compile_options(vintrel_options INTERFACE -D_FORTIFY_SOURCE=2 -fstack-protector-strong
    -fstack-clash-protection -fcf-protection)
  target_link_options(vintrel_options INTERFACE -pie -Wl,-z,relro -Wl,-z,now -Wl,--as-needed)
endif()
if(VINTREL_SANITIZE)
  set(sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(vintrel_options INTERFACE ${sanitize})
  target_link_options(vintrel_options INTERFACE ${sanitize})
endif()

if(WIN32)
  # Every Windows test program runs through Wine in a prefix private to this build tree.
  set(VINTREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  set(VINTREL_WINE ${CMAKE_BINARY_DIR}/wine-run)
  # ctest runs the test programs through wine-test (see there), the end-to-end scripts
  # run the executables through wine-run.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-test.in ${CMAKE_BINARY_DIR}/wine-test
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-test)
endif()

# The sources of a package in the current folder: name.cpp everywhere, name_windows.cpp
# on Windows, name_posix.cpp natively; name_test.cpp (and name_windows_test.cpp on
# Windows) go to the package's test program.
function(vintrel_sources out_lib out_test)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib)
  set(test)
  foreach(f IN LISTS all)
    get_filename_component(n ${f} NAME_WE)
    if(n MATCHES "_windows_test$")
      if(WIN32)
        list(APPEND test ${f})
      endif()
    elseif(n MATCHES "_posix_test$")
      if(NOT WIN32)
        list(APPEND test ${f})
      endif()
    elseif(n MATCHES "_test$")
      list(APPEND test ${f})
    elseif(n MATCHES "_fuzz$|_bench$")
    elseif(n MATCHES "_windows$")
      if(WIN32)
        list(APPEND lib ${f})
      endif()
    elseif(n MATCHES "_posix$")
      if(NOT WIN32)
        list(APPEND lib ${f})
      endif()
    else()
      list(APPEND lib ${f})
    endif()
  endforeach()
  set(${out_lib} ${lib} PARENT_SCOPE)
  set(${out_test} ${test} PARENT_SCOPE)
endfunction()

# vintrel_package(name [DEPS targets...] [TEST_DEPS targets...])
# One library vintrel_<name> from the folder's sources and one test program
# <name>_test from its tests, registered with ctest.
function(vintrel_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  vintrel_sources(lib test)
  add_library(vintrel_${name} STATIC ${lib})
  target_link_libraries(vintrel_${name} PUBLIC vintrel_options ${P_DEPS})
  if(test)
    vintrel_test(${name}_test SOURCES ${test} DEPS vintrel_${name} ${P_TEST_DEPS})
  endif()
endfunction()

# vintrel_test_code(target): the target's own sources are test code. In an optimised
# build they are compiled with -Og, which takes about a third less time than -O3 and is
# spared -O3's false warnings; the libraries they test stay as the program ships them.
# In a debug build they keep line tables only (-g1: a sanitizer's report still names
# every file and line), which takes about an eighth less time than full -g.
function(vintrel_test_code target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# vintrel_test(name SOURCES files... DEPS targets...)
function(vintrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vintrel_options ${T_DEPS} GTest::gmock GTest::gtest_main)
  vintrel_test_code(${name})
  if(WIN32)
    set(prefix "windows/")
  else()
    set(prefix "native/")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_PREFIX ${prefix} PROPERTIES TIMEOUT 120)
endfunction()

# vintrel_benchmark(name SOURCES files... DEPS targets...): a Google Benchmark program,
# native build only; built with the rest, run on purpose (never by ctest).
function(vintrel_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32)
    return()
  endif()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE vintrel_options ${B_DEPS} benchmark::benchmark)
endfunction()

# vintrel_shipped(target): an executable users get. In a Windows Release build it is
# stripped, and its debug information goes to <name>.exe.debug beside it, named in the
# executable's .gnu_debuglink, so a crash address can still be read (gdb or addr2line
# find the file through the link). Other builds keep their debug information inline.
function(vintrel_shipped target)
  if(NOT WIN32 OR NOT CMAKE_BUILD_TYPE STREQUAL "Release")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
            $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
