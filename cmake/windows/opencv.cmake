# OpenCV for the Windows build: Debian's OpenCV source, with the TIFF, PNG and
# JPEG codecs built first from their own Debian sources, cross-built with the
# mingw toolchain into a prefix outside the checkout. The prefix is named by a
# stamp of what goes into it (the source versions, the compiler and zlib
# package versions and this recipe), so any change gets a new prefix and an
# unchanged one is reused. Besides OpenCV's DLLs and import libraries it holds
# delay-import libraries of the DLLs, with which the add-on loads OpenCV only
# when it is first used (from the add-on's own folder).
#
#   cmake -P cmake/windows/opencv.cmake        builds the prefix unless present (as root)
#   include() + velmora_windows_opencv_prefix(var)   names it (the toolchain does)

set(VELMORA_WINDOWS_OPENCV_ROOT /var/cache/velmora)
set(VELMORA_WINDOWS_OPENCV_RECIPE ${CMAKE_CURRENT_LIST_DIR}/opencv.cmake ${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
# The OpenCV modules the add-on uses (calib3d needs features2d), and the DLLs
# it delay-loads.
set(VELMORA_WINDOWS_OPENCV_MODULES core imgproc imgcodecs flann features2d calib3d)

# What the prefix is built from: for each source package, the versions that
# Debian's source index offers, newest first ("name=version version ..."). The
# newest that can be fetched is built (a mirror may lack the security archive's
# sources).
function(velmora_windows_opencv_sources out)
  set(script [=[
for name in opencv libjpeg-turbo libpng1.6 tiff; do
  versions=$(apt-cache showsrc --only-source "$name" 2>/dev/null | sed -n 's/^Version: //p' | sort -u)
  [ -n "$versions" ] || exit 1
  ordered=
  for version in $versions; do
    rest=
    placed=
    for known in $ordered; do
      if [ -z "$placed" ] && dpkg --compare-versions "$version" gt "$known"; then rest="$rest $version"; placed=1; fi
      rest="$rest $known"
    done
    [ -n "$placed" ] || rest="$rest $version"
    ordered=$rest
  done
  echo "$name=$(echo $ordered)"
done
]=])
  execute_process(COMMAND sh -c "${script}" OUTPUT_VARIABLE sources RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The Windows build needs Debian's source package index: run scripts/bootstrap as root.")
  endif()
  string(STRIP "${sources}" sources)
  string(REPLACE "\n" ";" sources "${sources}")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(velmora_windows_opencv_prefix out)
  velmora_windows_opencv_sources(sources)
  execute_process(
    COMMAND dpkg-query -W "-f=\${Package}=\${Version}\\n" g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
    OUTPUT_VARIABLE versions RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "The Windows build needs the mingw-w64 packages and libz-mingw-w64-dev: run scripts/bootstrap as root.")
  endif()
  set(recipe "")
  foreach(file ${VELMORA_WINDOWS_OPENCV_RECIPE})
    file(SHA1 ${file} hash)
    string(APPEND recipe ${hash})
  endforeach()
  string(SHA1 stamp "${sources}${versions}${recipe}")
  string(SUBSTRING ${stamp} 0 16 stamp)
  set(${out} ${VELMORA_WINDOWS_OPENCV_ROOT}/opencv-${stamp} PARENT_SCOPE)
endfunction()

function(velmora_windows_opencv_run)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY ${work})
  endif()
  execute_process(COMMAND ${ARG_UNPARSED_ARGUMENTS} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY}
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARG_UNPARSED_ARGUMENTS})
    message(FATAL_ERROR "OpenCV for Windows failed at: ${command}\n${output}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velmora_windows_opencv_prefix(prefix)
  if(EXISTS ${prefix}/lib/cmake/opencv4/OpenCVConfig.cmake)
    return()
  endif()
  message(STATUS "Building OpenCV for Windows into ${prefix} (once per stamp; some 10 to 20 minutes)")
  if(NOT DEFINED ENV{VELMORA_JOBS})
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  else()
    set(jobs $ENV{VELMORA_JOBS})
  endif()
  get_filename_component(here ${CMAKE_CURRENT_LIST_FILE} DIRECTORY)
  set(toolchain ${here}/toolchain.cmake)
  # Built beside the prefix and renamed into place last, so an interrupted
  # build never leaves a prefix that looks complete.
  set(work ${prefix}.partial)
  set(install ${work}/install)
  set(codecs ${work}/codecs)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/src)

  velmora_windows_opencv_sources(sources)
  foreach(source ${sources})
    string(REPLACE "=" ";" source ${source})
    list(GET source 0 name)
    list(GET source 1 versions)
    string(REPLACE " " ";" versions "${versions}")
    set(fetched "")
    foreach(version ${versions})
      execute_process(COMMAND apt-get source -qq --only-source ${name}=${version} WORKING_DIRECTORY ${work}/src
                      RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
      if(status EQUAL 0)
        set(fetched ${version})
        break()
      endif()
    endforeach()
    if(NOT fetched)
      message(FATAL_ERROR "OpenCV for Windows: no version of the source package ${name} could be fetched (${versions})")
    endif()
    message(STATUS "Source ${name} ${fetched}")
  endforeach()
  macro(source_dir var pattern)
    file(GLOB ${var} LIST_DIRECTORIES true ${work}/src/${pattern})
    list(FILTER ${var} EXCLUDE REGEX "\\.(dsc|tar\\..*|orig.*)$")
    if(NOT ${var})
      message(FATAL_ERROR "OpenCV for Windows: no unpacked source matches ${pattern}")
    endif()
    list(GET ${var} 0 ${var})
  endmacro()
  source_dir(jpeg_src "libjpeg-turbo-*")
  source_dir(png_src "libpng1.6-*")
  source_dir(tiff_src "tiff-*")
  source_dir(opencv_src "opencv-*")

  set(mingw /usr/x86_64-w64-mingw32)
  set(common -G Ninja -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX=${codecs})
  # zlib from Debian's mingw package, linked in statically like the codecs,
  # so that nothing but OpenCV's own DLLs has to ship.
  set(zlib -DZLIB_LIBRARY=${mingw}/lib/libz.a -DZLIB_INCLUDE_DIR=${mingw}/include)

  macro(build name src)
    velmora_windows_opencv_run(${CMAKE_COMMAND} -S ${src} -B ${work}/build-${name} ${common} ${ARGN})
    velmora_windows_opencv_run(${CMAKE_COMMAND} --build ${work}/build-${name} -j ${jobs})
    velmora_windows_opencv_run(${CMAKE_COMMAND} --install ${work}/build-${name})
  endmacro()
  # The static library a codec build installed, by the name pattern of its file.
  macro(installed_library var pattern)
    file(GLOB ${var} ${codecs}/lib/${pattern})
    if(NOT ${var})
      message(FATAL_ERROR "OpenCV for Windows: no ${pattern} in ${codecs}/lib")
    endif()
    list(GET ${var} 0 ${var})
  endmacro()

  build(jpeg ${jpeg_src} -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
        -DCMAKE_INSTALL_LIBDIR=${codecs}/lib -DCMAKE_INSTALL_INCLUDEDIR=${codecs}/include)
  installed_library(jpeg_lib "libjpeg.a")
  set(jpeg -DJPEG_LIBRARY=${jpeg_lib} -DJPEG_INCLUDE_DIR=${codecs}/include)
  build(png ${png_src} ${zlib} -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
        -DCMAKE_INSTALL_LIBDIR=${codecs}/lib -DCMAKE_INSTALL_INCLUDEDIR=${codecs}/include)
  installed_library(png_lib "libpng16*.a")
  set(png -DPNG_LIBRARY=${png_lib} -DPNG_PNG_INCLUDE_DIR=${codecs}/include)
  build(tiff ${tiff_src} ${zlib} ${jpeg} -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF
        -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF -Djpeg=ON -Dzlib=ON -Dold-jpeg=OFF -Djpeg12=OFF -Djbig=OFF
        -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Dlibdeflate=OFF -Dpixarlog=OFF -DCMAKE_INSTALL_LIBDIR=${codecs}/lib -DCMAKE_INSTALL_INCLUDEDIR=${codecs}/include)
  installed_library(tiff_lib "libtiff.a")

  string(JOIN "," modules ${VELMORA_WINDOWS_OPENCV_MODULES})
  # Optimised code paths up to AVX2; the AVX-512 ones are left out to keep the
  # build short (a list: it goes through an initial cache).
  file(WRITE ${work}/opencv-cache.cmake "set(CPU_DISPATCH \"SSE4_1;SSE4_2;AVX;FP16;AVX2\" CACHE STRING \"\")\n")
  set(common -G Ninja -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_INSTALL_PREFIX=${install})
  build(opencv ${opencv_src} ${zlib} ${jpeg} ${png}
        -DTIFF_LIBRARY=${tiff_lib} -DTIFF_INCLUDE_DIR=${codecs}/include
        -DBUILD_SHARED_LIBS=ON -DBUILD_LIST=${modules}
        -DBUILD_ZLIB=OFF -DBUILD_JPEG=OFF -DBUILD_PNG=OFF -DBUILD_TIFF=OFF
        -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=ON
        -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_IMGCODEC_HDR=OFF
        -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF -DWITH_IMGCODEC_PFM=OFF
        -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF -DWITH_PROTOBUF=OFF
        -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_DSHOW=OFF -DWITH_MSMF=OFF -DWITH_WIN32UI=OFF -DWITH_ADE=OFF
        -DWITH_QUIRC=OFF -DWITH_VTK=OFF -DWITH_GTK=OFF -DWITH_OPENMP=OFF -DWITH_TBB=OFF -DWITH_DIRECTX=OFF
        -DWITH_OPENCL_D3D11_NV=OFF -DWITH_CAROTENE=OFF -DWITH_1394=OFF -DWITH_VA=OFF
        # mingw gets no parallel framework by default: OpenCV's loops would run
        # on one thread. Its pthreads framework runs over winpthreads.
        -DWITH_PTHREADS_PF=ON -DHAVE_PTHREAD=ON
        -C ${work}/opencv-cache.cmake
        -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF
        -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF -DBUILD_DOCS=OFF
        -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF -DINSTALL_C_EXAMPLES=OFF
        -DOPENCV_LIB_INSTALL_PATH=lib -DOPENCV_BIN_INSTALL_PATH=bin -DOPENCV_CONFIG_INSTALL_PATH=lib/cmake/opencv4)

  # Without its parallel framework OpenCV would run every loop on one thread.
  file(STRINGS ${work}/build-opencv/cvconfig.h threads REGEX "define HAVE_PTHREADS_PF")
  if(NOT threads)
    message(FATAL_ERROR "OpenCV for Windows was configured without its pthreads parallel framework")
  endif()

  # Delay-import libraries: the same imports, resolved by the DLL on first use.
  file(MAKE_DIRECTORY ${install}/lib/delay)
  foreach(module ${VELMORA_WINDOWS_OPENCV_MODULES})
    file(GLOB dll ${install}/bin/*opencv_${module}[0-9]*.dll)
    if(NOT dll)
      message(FATAL_ERROR "OpenCV for Windows: no DLL of ${module} in ${install}/bin")
    endif()
    get_filename_component(dll_name ${dll} NAME)
    get_filename_component(base ${dll} NAME_WE)
    execute_process(COMMAND gendef - ${dll} OUTPUT_FILE ${work}/${base}.def RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "OpenCV for Windows: gendef failed on ${dll}")
    endif()
    velmora_windows_opencv_run(x86_64-w64-mingw32-dlltool --input-def ${work}/${base}.def --dllname ${dll_name}
                               --output-delaylib ${install}/lib/delay/${base}.delay.a)
  endforeach()

  file(RENAME ${install} ${prefix})
  file(REMOVE_RECURSE ${work})
endif()
