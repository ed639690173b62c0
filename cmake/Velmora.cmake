# Warnings for our own targets; third-party headers come in as SYSTEM includes.
add_library(velmora_warnings INTERFACE)
target_compile_options(velmora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion)

# The standard headers the engines include most, parsed once per build and
# shared by every engine library (same flags, so one precompiled header fits
# all). It saves parsing only: the engines come out as the same code.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/engine_pch.cpp CONTENT "\n")
add_library(velmora_engine_pch OBJECT ${PROJECT_BINARY_DIR}/pch/engine_pch.cpp)
target_link_libraries(velmora_engine_pch PRIVATE velmora_warnings)
target_precompile_headers(velmora_engine_pch PRIVATE
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <functional> <limits> <map>
  <numbers> <span> <sstream> <stdexcept> <string> <string_view> <unordered_map> <utility> <vector>)

# One static library per engine folder, its sources found by glob so that
# adding a file needs no edit here. A folder without sources is header-only.
function(velmora_engine name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(velmora_${name} STATIC ${sources})
    target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(velmora_${name} PUBLIC Threads::Threads ${ARG_DEPS} PRIVATE velmora_warnings)
    target_precompile_headers(velmora_${name} REUSE_FROM velmora_engine_pch)
  else()
    add_library(velmora_${name} INTERFACE)
    target_include_directories(velmora_${name} INTERFACE ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(velmora_${name} INTERFACE Threads::Threads ${ARG_DEPS})
  endif()
endfunction()

# GoogleTest's headers dominate a test file's parse time. One precompiled
# header serves every test program: it lives in a program of its own because
# GCC refuses a header built with -fPIC in a -fPIE compile.
function(velmora_test_pch)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/test_pch_main.cpp CONTENT "int main() { return 0; }\n")
  add_executable(velmora_test_pch ${PROJECT_BINARY_DIR}/pch/test_pch_main.cpp)
  target_link_libraries(velmora_test_pch PRIVATE GTest::gtest velmora_warnings)
  target_precompile_headers(velmora_test_pch PRIVATE <gtest/gtest.h>)
endfunction()

# One GoogleTest program per test folder.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_fixtures GTest::gtest GTest::gtest_main velmora_warnings)
  target_precompile_headers(${name} REUSE_FROM velmora_test_pch)
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator each process start costs seconds: run the whole program
    # as one test. A program that ran no test has not passed.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS unit FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests"
                         ENVIRONMENT "WINEPATH=${VELMORA_WINDOWS_OPENCV_DLLS}")
    if("velmora_glue" IN_LIST ARG_DEPS)
      # The glue loads OpenCV from its own module's folder, as the add-on does.
      velmora_windows_opencv_beside(${name})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
endfunction()

# OpenCV as an outside reference for a test program. The Windows build has no
# OpenCV: there the checks against it are left out.
function(velmora_test_opencv name)
  if(WIN32)
    return()
  endif()
  find_package(OpenCV REQUIRED COMPONENTS ${ARGN})
  target_include_directories(${name} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(${name} PRIVATE ${OpenCV_LIBS})
  target_compile_definitions(${name} PRIVATE VELMORA_OPENCV_REFERENCE)
endfunction()

# Most of a test file's compile goes to code that every file of its program
# generates again (GoogleTest, the standard library, inline engine helpers).
# Compiling a few files of a program as one translation unit makes that code
# once. A group shares one anonymous namespace, so its files must not declare
# the same file-local name: same-signature twins fail to compile, but helpers
# of one name and different parameters would quietly overload. Only listed
# files are grouped; a new file builds alone until it is checked and listed.
option(VELMORA_UNITY_TESTS "Compile listed groups of test files as one translation unit" ON)
function(velmora_test_groups name)
  if(NOT VELMORA_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(index 0)
  foreach(group ${ARGN})
    separate_arguments(files UNIX_COMMAND "${group}")
    foreach(file ${files})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        message(FATAL_ERROR "${name}: unity group names ${file}, which is not in ${CMAKE_CURRENT_SOURCE_DIR}")
      endif()
    endforeach()
    set_source_files_properties(${files} PROPERTIES UNITY_GROUP ${name}_${index})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()
