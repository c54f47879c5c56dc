# Runs the boot-ROM fuzzer for a bounded time from a copy of the seed corpus, so that what it
# adds to the corpus stays in the build tree. Inputs of up to 4096 bytes from the start (no
# slow growth of the length), so that long texts of many lines are tried too.
#
#   cmake -DFUZZER=<program> -DDICTIONARY=<file> -DSEEDS=<folder> -DCORPUS=<scratch folder>
#         -P run_fuzzer.cmake
#
# TARV_FUZZ_SECONDS in the environment sets the time (default 30).

foreach(variable FUZZER DICTIONARY SEEDS CORPUS)
  if(NOT ${variable})
    message(FATAL_ERROR "run_fuzzer: -D${variable}=... is missing")
  endif()
endforeach()

set(seconds 30)
if(DEFINED ENV{TARV_FUZZ_SECONDS})
  if(NOT "$ENV{TARV_FUZZ_SECONDS}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "run_fuzzer: TARV_FUZZ_SECONDS must be a positive number of seconds, not '$ENV{TARV_FUZZ_SECONDS}'")
  endif()
  set(seconds $ENV{TARV_FUZZ_SECONDS})
endif()

if(NOT EXISTS "${DICTIONARY}")
  message(FATAL_ERROR "run_fuzzer: no dictionary at '${DICTIONARY}'")
endif()

file(REMOVE_RECURSE "${CORPUS}")
file(MAKE_DIRECTORY "${CORPUS}")
file(GLOB seeds "${SEEDS}/*")
if(NOT seeds)
  message(FATAL_ERROR "run_fuzzer: no seeds in '${SEEDS}'")
endif()
file(COPY ${seeds} DESTINATION "${CORPUS}")

get_filename_component(artifacts "${CORPUS}/../fuzz-artifacts/" ABSOLUTE)
file(MAKE_DIRECTORY "${artifacts}")
execute_process(
  COMMAND "${FUZZER}" -max_total_time=${seconds} -max_len=4096 -len_control=0
          -dict=${DICTIONARY} -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
          -artifact_prefix=${artifacts}/ "${CORPUS}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "run_fuzzer: the fuzzer stopped with '${status}'; the input is in ${artifacts}")
endif()
