# Runs the boot-ROM fuzzer built on a planted fault from a copy of the seeds and passes only
# when it reports that parse differs from the reference within the time given.
#
#   cmake -DFUZZER=<program> -DDICTIONARY=<file> -DSEEDS=<folder> -DCORPUS=<scratch folder>
#         -DSECONDS=<n> -P find_fuzz_mutant.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable FUZZER DICTIONARY SEEDS CORPUS SECONDS)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "find_fuzz_mutant: -D${variable}=... is missing")
  endif()
endforeach()

file(REMOVE_RECURSE "${CORPUS}")
file(MAKE_DIRECTORY "${CORPUS}/inputs" "${CORPUS}/artifacts")
file(GLOB seeds "${SEEDS}/*")
if(NOT seeds)
  message(FATAL_ERROR "find_fuzz_mutant: no seeds in '${SEEDS}'")
endif()
file(COPY ${seeds} DESTINATION "${CORPUS}/inputs")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${SECONDS} -max_len=4096 -len_control=0
          -dict=${DICTIONARY} -timeout=30 -rss_limit_mb=4096
          -artifact_prefix=${CORPUS}/artifacts/ "${CORPUS}/inputs"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(FIND "${output}" "bootrom_fuzz: parse differs from the reference" at)
if(status EQUAL 0 OR at EQUAL -1)
  message(FATAL_ERROR "find_fuzz_mutant: the fuzzer found no difference in ${SECONDS} s "
                      "(status '${status}'):\n${output}")
endif()
file(REMOVE_RECURSE "${CORPUS}")
message(STATUS "find_fuzz_mutant: the fuzzer found the planted fault")
