# For test scripts run with `cmake -P`: a new, empty folder of the script's own under the
# system's temporary folder ($TMPDIR, else /tmp), named NAME-<random>, so that runs and
# checkouts never share one. The script removes it when done.
#
#   include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/TarvTemporaryFolder.cmake")
#   tarv_make_temporary_folder(work tarv-package-test)
function(tarv_make_temporary_folder out_variable name)
  if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(root "$ENV{TMPDIR}")
  else()
    set(root /tmp)
  endif()
  string(RANDOM LENGTH 12 suffix)
  set(folder "${root}/${name}-${suffix}")
  if(EXISTS "${folder}")
    message(FATAL_ERROR "temporary folder ${folder} exists already")
  endif()
  file(MAKE_DIRECTORY "${folder}")
  set(${out_variable} "${folder}" PARENT_SCOPE)
endfunction()
