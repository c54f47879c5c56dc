# Run by cpack after it made the package (CPACK_POST_BUILD_SCRIPTS, set by
# tarv_package_finish() in TarvShip.cmake):
# - packs the shipped binaries' debug files (CPACK_TARV_SYMBOLS_DIR, the files named in
#   CPACK_TARV_SYMBOL_FILES) into <package>-symbols.zip or .tar.gz, under the package's own top
#   folder, so that unpacking it where the package was unpacked puts each .debug file beside
#   its binary, where gdb and addr2line look for it;
# - packs the package and the symbols archive again with their members in name order, all
#   dated SOURCE_DATE_EPOCH (from the environment, else the commit date of
#   CPACK_TARV_SOURCE_DIR), without owners, extra time fields or compression dates;
# - writes SHA256SUMS of both beside them, in the format `sha256sum -c` reads.

cmake_minimum_required(VERSION 3.25)

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  find_program(TARV_GIT git)
  if(TARV_GIT)
    execute_process(COMMAND "${TARV_GIT}" -C "${CPACK_TARV_SOURCE_DIR}" log -1 --format=%ct
                    RESULT_VARIABLE status OUTPUT_VARIABLE epoch ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      set(epoch "")
    endif()
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "packages: no date for the archive members: set SOURCE_DATE_EPOCH or "
                      "build from a git checkout")
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})

foreach(tool tar gzip zip touch)
  find_program(TARV_${tool} ${tool})
  if(NOT TARV_${tool})
    message(FATAL_ERROR "packages: ${tool} is needed to make reproducible archives")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "packages: ${command} failed (${status}):\n${out}${err}")
  endif()
endfunction()

# The folder `top` under `stage` packed into `archive` (.zip or .tar.gz).
function(pack stage top archive)
  run("${TARV_touch}" -h -d "@${epoch}" "${stage}/${top}")
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${stage}" "${stage}/${top}/*")
  foreach(entry IN LISTS entries)
    run("${TARV_touch}" -h -d "@${epoch}" "${stage}/${entry}")
  endforeach()
  file(REMOVE "${archive}")
  if(archive MATCHES "\\.zip$")
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/${top}/*")
    list(SORT files)
    list(JOIN files "\n" listing)
    file(WRITE "${stage}.list" "${listing}\n")
    # -X: no owners and no extra time fields; DOS dates are local time, hence UTC.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC "${TARV_zip}" -X -D -q -9 "${archive}" -@
                    WORKING_DIRECTORY "${stage}" INPUT_FILE "${stage}.list"
                    RESULT_VARIABLE status ERROR_VARIABLE err)
    file(REMOVE "${stage}.list")
  else()
    string(REGEX REPLACE "\\.gz$" "" tarball "${archive}")
    execute_process(COMMAND "${TARV_tar}" --sort=name --mtime=@${epoch} --owner=0 --group=0
                            --numeric-owner --mode=u+w,go-w --format=gnu -cf "${tarball}" "${top}"
                    WORKING_DIRECTORY "${stage}" RESULT_VARIABLE status ERROR_VARIABLE err)
    if(status EQUAL 0)
      execute_process(COMMAND "${TARV_gzip}" -n -9 -f "${tarball}"
                      RESULT_VARIABLE status ERROR_VARIABLE err)
    endif()
  endif()
  if(NOT status EQUAL 0 OR NOT EXISTS "${archive}")
    message(FATAL_ERROR "packages: cannot make ${archive} (${status}): ${err}")
  endif()
endfunction()

set(work "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/tarv-finish")
set(made "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  string(REGEX MATCH "(\\.zip|\\.tar\\.gz)$" suffix "${name}")
  if(NOT suffix)
    message(FATAL_ERROR "packages: ${name} is no .zip or .tar.gz")
  endif()
  string(REGEX REPLACE "(\\.zip|\\.tar\\.gz)$" "" top "${name}")

  # The package, in name order and dated.
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/package")
  run(${CMAKE_COMMAND} -E chdir "${work}/package" ${CMAKE_COMMAND} -E tar xf "${package}")
  if(NOT IS_DIRECTORY "${work}/package/${top}")
    message(FATAL_ERROR "packages: ${name} holds no folder ${top}")
  endif()
  pack("${work}/package" "${top}" "${package}")

  # Its symbols.
  file(MAKE_DIRECTORY "${work}/symbols/${top}")
  foreach(debug IN LISTS CPACK_TARV_SYMBOL_FILES)
    if(NOT EXISTS "${CPACK_TARV_SYMBOLS_DIR}/${debug}")
      message(FATAL_ERROR "packages: ${CPACK_TARV_SYMBOLS_DIR}/${debug} is missing: build first")
    endif()
    get_filename_component(debug_folder "${debug}" DIRECTORY)
    file(COPY "${CPACK_TARV_SYMBOLS_DIR}/${debug}"
         DESTINATION "${work}/symbols/${top}/${debug_folder}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  # cpack copies the package itself into CPACK_PACKAGE_DIRECTORY after this script.
  set(symbols "${CPACK_PACKAGE_DIRECTORY}/${top}-symbols${suffix}")
  pack("${work}/symbols" "${top}" "${symbols}")
  file(REMOVE_RECURSE "${work}")
  list(APPEND made "${package}" "${symbols}")
  message(STATUS "- symbols: ${symbols}")
endforeach()

# SHA256SUMS beside the archives, one line per archive in name order.
set(lines "")
foreach(archive IN LISTS made)
  get_filename_component(name "${archive}" NAME)
  file(SHA256 "${archive}" hash)
  list(APPEND lines "${name}|${hash}")
endforeach()
list(SORT lines)
set(sums "")
foreach(line IN LISTS lines)
  string(REPLACE "|" ";" line "${line}")
  list(GET line 0 name)
  list(GET line 1 hash)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
if(made)
  file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")
  message(STATUS "- checksums: ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
endif()
