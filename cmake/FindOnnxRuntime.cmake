# Finds ONNX Runtime and gives the imported target onnxruntime::onnxruntime.
# A system installation wins; otherwise the copy that scripts/fetch-deps put into .deps/onnxruntime
# is used. That copy is installed into the build tree (lib/ of the top build folder), so binaries
# built here find it through their build RPATH without LD_LIBRARY_PATH.
#
# Sets OnnxRuntime_FOUND, OnnxRuntime_INCLUDE_DIR, OnnxRuntime_LIBRARY, OnnxRuntime_SOURCE
# ("system" or "deps").
include(FindPackageHandleStandardArgs)

if(TARGET onnxruntime::onnxruntime)
  set(OnnxRuntime_FOUND TRUE)
  return()
endif()

set(_ort_deps_dir "${PROJECT_SOURCE_DIR}/.deps/onnxruntime")

find_path(OnnxRuntime_SYSTEM_INCLUDE_DIR onnxruntime_c_api.h
          PATH_SUFFIXES onnxruntime onnxruntime/core/session
          NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
find_library(OnnxRuntime_SYSTEM_LIBRARY NAMES onnxruntime
             NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
mark_as_advanced(OnnxRuntime_SYSTEM_INCLUDE_DIR OnnxRuntime_SYSTEM_LIBRARY)

if(OnnxRuntime_SYSTEM_INCLUDE_DIR AND OnnxRuntime_SYSTEM_LIBRARY)
  set(OnnxRuntime_INCLUDE_DIR "${OnnxRuntime_SYSTEM_INCLUDE_DIR}")
  set(OnnxRuntime_LIBRARY "${OnnxRuntime_SYSTEM_LIBRARY}")
  set(OnnxRuntime_SOURCE system)
elseif(EXISTS "${_ort_deps_dir}/include/onnxruntime_c_api.h" AND EXISTS "${_ort_deps_dir}/lib/libonnxruntime.so.1")
  # Install the fetched library into the build tree; copy again only when it changed.
  set(_ort_build_lib_dir "${CMAKE_BINARY_DIR}/lib")
  file(MAKE_DIRECTORY "${_ort_build_lib_dir}")
  file(COPY_FILE "${_ort_deps_dir}/lib/libonnxruntime.so.1" "${_ort_build_lib_dir}/libonnxruntime.so.1"
       ONLY_IF_DIFFERENT)
  file(CREATE_LINK libonnxruntime.so.1 "${_ort_build_lib_dir}/libonnxruntime.so" SYMBOLIC)
  set(OnnxRuntime_INCLUDE_DIR "${_ort_deps_dir}/include")
  set(OnnxRuntime_LIBRARY "${_ort_build_lib_dir}/libonnxruntime.so.1")
  set(OnnxRuntime_SOURCE deps)
endif()

find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)

if(OnnxRuntime_FOUND AND NOT TARGET onnxruntime::onnxruntime)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
  if(NOT OnnxRuntime_FIND_QUIETLY)
    message(STATUS "ONNX Runtime (${OnnxRuntime_SOURCE}): ${OnnxRuntime_LIBRARY}")
  endif()
endif()
