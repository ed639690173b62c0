# Adds every immediate subfolder that has a CMakeLists.txt, so a new engine,
# test area or benchmark needs no edit of its parent. Link order is resolved
# at generation time, so the order of folders does not matter.
function(velmora_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
