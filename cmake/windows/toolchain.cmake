# Cross-builds for Windows x64 with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex work), and runs the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# libgcc, libstdc++ and winpthreads go into each binary: nothing but system DLLs
# has to ship beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# Libraries and headers come from the mingw sysroot and the prebuilt
# dependencies only, never from the host's /usr.
include(${CMAKE_CURRENT_LIST_DIR}/deps.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/opencv.cmake)
velmora_windows_deps_prefix(VELMORA_WINDOWS_DEPS)
# Asking the source index takes a few seconds: once per configure, not again
# in each compiler check.
if(DEFINED ENV{VELMORA_WINDOWS_OPENCV})
  set(VELMORA_WINDOWS_OPENCV $ENV{VELMORA_WINDOWS_OPENCV})
else()
  velmora_windows_opencv_prefix(VELMORA_WINDOWS_OPENCV)
  set(ENV{VELMORA_WINDOWS_OPENCV} ${VELMORA_WINDOWS_OPENCV})
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VELMORA_WINDOWS_DEPS} ${VELMORA_WINDOWS_OPENCV})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
