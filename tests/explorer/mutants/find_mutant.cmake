# Runs the tests of a mutant's test program that must find its fault and passes only when each
# of them fails (a test that passes, or a program that ends without naming it, is a fault not
# found).
#
#   cmake -DPROGRAM=<test program> -DFINDERS=<Suite.Test;...> [-DENVIRONMENT=<VAR=value;...>]
#         -P find_mutant.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable PROGRAM FINDERS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "find_mutant: -D${variable}=... is missing")
  endif()
endforeach()

string(REPLACE ";" ":" filter "${FINDERS}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENVIRONMENT} "${PROGRAM}" "--gtest_filter=${filter}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "find_mutant: ${FINDERS} passed on the mutant:\n${output}")
endif()
foreach(finder IN LISTS FINDERS)
  string(FIND "${output}" "[  FAILED  ] ${finder} (" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "find_mutant: ${finder} did not fail on the mutant:\n${output}")
  endif()
endforeach()
message(STATUS "find_mutant: ${FINDERS} failed on the mutant, as they must")
