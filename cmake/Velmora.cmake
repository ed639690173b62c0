# Warnings for our own targets; third-party headers come in as SYSTEM includes.
add_library(velmora_warnings INTERFACE)
target_compile_options(velmora_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion)

# One static library per engine folder, its sources found by glob so that
# adding a file needs no edit here. A folder without sources is header-only.
function(velmora_engine name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(velmora_${name} STATIC ${sources})
    target_include_directories(velmora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(velmora_${name} PUBLIC Threads::Threads ${ARG_DEPS} PRIVATE velmora_warnings)
  else()
    add_library(velmora_${name} INTERFACE)
    target_include_directories(velmora_${name} INTERFACE ${PROJECT_SOURCE_DIR}/engine)
    target_link_libraries(velmora_${name} INTERFACE Threads::Threads ${ARG_DEPS})
  endif()
endfunction()

# One GoogleTest program per test folder.
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmora_fixtures GTest::gtest GTest::gtest_main velmora_warnings)
  # GoogleTest's headers dominate a test file's compile time; parse them once per program.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
