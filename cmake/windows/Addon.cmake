# The Windows add-on's link to OpenCV, and where the Windows test programs
# find OpenCV's DLLs under Wine.

# OpenCV's DLLs, for programs run under Wine: the prefix's bin folder as Wine
# sees it (the root of the Linux file system is drive Z:).
set(VELMORA_WINDOWS_OPENCV_DLLS "Z:${VELMORA_WINDOWS_OPENCV}/bin")

# The add-on imports OpenCV through delay-import libraries: a DLL is loaded
# at the first call into it, not with the add-on, so that the add-on loads
# from any folder and then finds OpenCV in its own (the OpenCV loader loads
# the DLLs from there before any image work). Linked after the glue so that
# they, not the ordinary import libraries, resolve its OpenCV calls.
function(velmora_windows_delay_load_opencv target)
  file(GLOB delay_libraries ${VELMORA_WINDOWS_OPENCV}/lib/delay/*.delay.a)
  if(NOT delay_libraries)
    message(FATAL_ERROR "No OpenCV delay-import libraries in ${VELMORA_WINDOWS_OPENCV}/lib/delay: run scripts/bootstrap as root.")
  endif()
  target_link_libraries(${target} PRIVATE ${delay_libraries} delayimp)
endfunction()

# OpenCV's DLLs copied beside a program that links the glue: the glue's OpenCV
# loader looks for them in its own module's folder.
function(velmora_windows_opencv_beside target)
  file(GLOB dlls ${VELMORA_WINDOWS_OPENCV}/bin/*.dll)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dlls} $<TARGET_FILE_DIR:${target}>)
endfunction()
