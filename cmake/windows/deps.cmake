# The Windows build's dependencies, built from Debian's sources with the mingw
# toolchain into a prefix outside the checkout. The prefix is named by a stamp
# of what went into it (the source and compiler package versions and this
# recipe), so a new compiler, source or recipe gets a new prefix and an
# unchanged one is reused.
#
#   cmake -P cmake/windows/deps.cmake      builds the prefix unless present (as root)
#   include() + velmora_windows_deps_prefix(var)   names it (the toolchain does)

set(VELMORA_WINDOWS_DEPS_ROOT /var/cache/velmora)
set(VELMORA_WINDOWS_DEPS_RECIPE ${CMAKE_CURRENT_LIST_DIR}/deps.cmake ${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
set(VELMORA_WINDOWS_DEPS_FORMAT "\${Package}=\${Version}\\n")

function(velmora_windows_deps_prefix out)
  execute_process(
    COMMAND dpkg-query -W -f=${VELMORA_WINDOWS_DEPS_FORMAT} googletest g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
    OUTPUT_VARIABLE versions RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The Windows build needs googletest and the mingw-w64 packages: run scripts/bootstrap as root.")
  endif()
  set(recipe "")
  foreach(file ${VELMORA_WINDOWS_DEPS_RECIPE})
    file(SHA1 ${file} hash)
    string(APPEND recipe ${hash})
  endforeach()
  string(SHA1 stamp "${versions}${recipe}")
  string(SUBSTRING ${stamp} 0 16 stamp)
  set(${out} ${VELMORA_WINDOWS_DEPS_ROOT}/windows-${stamp} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmora_windows_deps_prefix(prefix)
  if(EXISTS ${prefix}/lib/cmake/GTest/GTestConfig.cmake)
    return()
  endif()
  message(STATUS "Building googletest for Windows into ${prefix}")
  # Built beside the prefix and renamed into place last, so an interrupted
  # build never leaves a prefix that looks complete.
  set(work ${prefix}.partial)
  file(REMOVE_RECURSE ${work})
  get_filename_component(here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
  foreach(step
      "-S;/usr/src/googletest;-B;${work}/build;-G;Ninja;-DCMAKE_TOOLCHAIN_FILE=${here}/toolchain.cmake;-DCMAKE_BUILD_TYPE=Release;-DCMAKE_INSTALL_PREFIX=${prefix};-DBUILD_GMOCK=OFF;-DINSTALL_GTEST=ON"
      "--build;${work}/build"
      "--install;${work}/build;--prefix;${work}/install")
    execute_process(COMMAND ${CMAKE_COMMAND} ${step} RESULT_VARIABLE status OUTPUT_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "googletest for Windows failed at: cmake ${step}")
    endif()
  endforeach()
  file(RENAME ${work}/install ${prefix})
  file(REMOVE_RECURSE ${work})
endif()
