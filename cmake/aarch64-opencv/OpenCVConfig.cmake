# OpenCV for an arm64 cross build from Debian's component packages (libopencv-core-dev:arm64 and
# the others, without the meta package's configuration): an imported target opencv_NAME for each
# component asked for, and the usual OpenCV_LIBS and OpenCV_INCLUDE_DIRS.
set(_opencv_components ${OpenCV_FIND_COMPONENTS})
if(NOT _opencv_components)
  set(_opencv_components core imgproc imgcodecs features2d calib3d flann)
endif()
list(PREPEND _opencv_components core)
list(REMOVE_DUPLICATES _opencv_components)

# The components' headers may lie in more than one root; the architecture's own (cvconfig.h and
# the like) in the multiarch folder.
set(OpenCV_INCLUDE_DIRS)
foreach(_component ${_opencv_components})
  find_path(OpenCV_${_component}_INCLUDE_DIR opencv2/${_component}.hpp PATH_SUFFIXES opencv4)
  if(NOT OpenCV_${_component}_INCLUDE_DIR)
    set(OpenCV_FOUND FALSE)
    set(OpenCV_NOT_FOUND_MESSAGE "opencv2/${_component}.hpp not found (scripts/install-cross-deps)")
    return()
  endif()
  list(APPEND OpenCV_INCLUDE_DIRS ${OpenCV_${_component}_INCLUDE_DIR})
endforeach()
find_path(OpenCV_ARCH_INCLUDE_DIR opencv2/cvconfig.h
  PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/opencv4 NO_DEFAULT_PATH)
if(OpenCV_ARCH_INCLUDE_DIR)
  list(APPEND OpenCV_INCLUDE_DIRS ${OpenCV_ARCH_INCLUDE_DIR})
endif()
list(REMOVE_DUPLICATES OpenCV_INCLUDE_DIRS)

set(OpenCV_LIBS)
foreach(_component ${_opencv_components})
  if(TARGET opencv_${_component})
    list(APPEND OpenCV_LIBS opencv_${_component})
    continue()
  endif()
  find_library(OpenCV_${_component}_LIBRARY opencv_${_component})
  if(NOT OpenCV_${_component}_LIBRARY)
    set(OpenCV_FOUND FALSE)
    set(OpenCV_NOT_FOUND_MESSAGE "libopencv_${_component} not found (scripts/install-cross-deps)")
    return()
  endif()
  add_library(opencv_${_component} SHARED IMPORTED)
  set_target_properties(opencv_${_component} PROPERTIES
    IMPORTED_LOCATION ${OpenCV_${_component}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}")
  if(NOT _component STREQUAL core)
    set_property(TARGET opencv_${_component} APPEND PROPERTY INTERFACE_LINK_LIBRARIES opencv_core)
  endif()
  list(APPEND OpenCV_LIBS opencv_${_component})
endforeach()
set(OpenCV_FOUND TRUE)
