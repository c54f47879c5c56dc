# One library of ours in one call: the target, its kiv:: alias, its include folder, C++17 and
# our warnings. What is shipped gets its version, symbols and install rule in one place,
# cmake/TarvPackage.cmake (tarv_ship).
#
#   tarv_library(TARGET [STATIC | SHARED | INTERFACE]        (STATIC unless given)
#     [ALIAS NAME]              kiv::NAME, kiv::TARGET unless given
#     [SOURCES source ...]
#     [INCLUDE_DIR folder | NO_INCLUDE_DIR]
#                               the public include folder, the calling folder unless given
#     [HEADERS header ...]      the public headers as a header set (in the include folder),
#                               each checked by the build to compile on its own
#     [PUBLIC ...] [PRIVATE ...] [INTERFACE ...]   libraries it links, as target_link_libraries
#     [DEFINES ...])            private compile definitions
#
# Everything else (sources per system, link options, properties) is added after the call with
# the plain target_* commands on TARGET.
function(tarv_library target)
  # The kind comes right after the name, as in add_library.
  set(type STATIC)
  set(arguments ${ARGN})
  if(ARGC GREATER 1 AND ARGV1 MATCHES "^(STATIC|SHARED|INTERFACE)$")
    set(type ${ARGV1})
    list(REMOVE_AT arguments 0)
  endif()
  cmake_parse_arguments(ARG "NO_INCLUDE_DIR" "ALIAS;INCLUDE_DIR"
    "SOURCES;HEADERS;PUBLIC;PRIVATE;INTERFACE;DEFINES" ${arguments})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarv_library(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(type STREQUAL "INTERFACE")
    set(usage INTERFACE)
    if(ARG_SOURCES OR ARG_PRIVATE OR ARG_DEFINES)
      message(FATAL_ERROR "tarv_library(${target}): an interface library has no sources")
    endif()
  else()
    set(usage PUBLIC)
  endif()
  set(alias ${target})
  if(ARG_ALIAS)
    set(alias ${ARG_ALIAS})
  endif()

  add_library(${target} ${type} ${ARG_SOURCES})
  add_library(kiv::${alias} ALIAS ${target})
  target_compile_features(${target} ${usage} cxx_std_17)
  if(NOT ARG_NO_INCLUDE_DIR)
    set(include_dir ${CMAKE_CURRENT_SOURCE_DIR})
    if(ARG_INCLUDE_DIR)
      get_filename_component(include_dir ${ARG_INCLUDE_DIR} ABSOLUTE
                             BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    target_include_directories(${target} ${usage} ${include_dir})
    if(ARG_HEADERS)
      target_sources(${target} ${usage} FILE_SET HEADERS BASE_DIRS ${include_dir}
                     FILES ${ARG_HEADERS})
      set_target_properties(${target} PROPERTIES VERIFY_INTERFACE_HEADER_SETS ON)
    endif()
  elseif(ARG_HEADERS)
    message(FATAL_ERROR "tarv_library(${target}): HEADERS need an include folder")
  endif()
  foreach(scope PUBLIC PRIVATE INTERFACE)
    if(ARG_${scope})
      target_link_libraries(${target} ${scope} ${ARG_${scope}})
    endif()
  endforeach()
  if(ARG_DEFINES)
    target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  endif()
  if(NOT type STREQUAL "INTERFACE")
    tarv_set_warnings(${target})
  endif()
endfunction()

# The header sets of the libraries that have them (HEADERS above, the platform interfaces and
# the stand-ins' control headers) compile header by header as part of every build.
function(tarv_verify_header_sets)
  add_custom_target(tarv_verify_header_sets ALL)
  add_dependencies(tarv_verify_header_sets all_verify_interface_header_sets)
endfunction()
