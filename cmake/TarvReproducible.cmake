# Two builds of one commit in two folders give the same bytes: no build folder in the binaries
# (file names in debug information and __FILE__ are relative to the source folder, and to the
# build folder where that lies elsewhere), no build folder in an RPATH and no link time in a
# PE header. The packages' member dates come from the commit (cmake/TarvPackageFinish.cmake).
if(NOT MSVC)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=>")
  string(FIND "${PROJECT_BINARY_DIR}/" "${PROJECT_SOURCE_DIR}/" _tarv_build_inside)
  if(NOT _tarv_build_inside EQUAL 0)
    # Given after the source folder's, so that it wins for files under both.
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/>")
  endif()
endif()
if(MINGW)
  add_link_options("LINKER:--no-insert-timestamp")
endif()
# The build tree's RPATH entries for the libraries a binary links relative to $ORIGIN, not
# the absolute build folder.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
