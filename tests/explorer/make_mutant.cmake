# Writes a copy of one of the module's sources with one protection removed: the text of
# ORIGINAL_TEXT (a file) replaced by the text of MUTATED_TEXT (a file). The text must occur in
# the source exactly once, so that a change of the module's code that moves or removes the
# protection stops the build here instead of leaving a mutant that removes nothing.
#
#   cmake -DSOURCE=<file> -DORIGINAL_TEXT=<file> -DMUTATED_TEXT=<file> -DOUTPUT=<file>
#         -P make_mutant.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable SOURCE ORIGINAL_TEXT MUTATED_TEXT OUTPUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "make_mutant: -D${variable}=... is missing")
  endif()
endforeach()

file(READ "${SOURCE}" source)
file(READ "${ORIGINAL_TEXT}" original)
file(READ "${MUTATED_TEXT}" mutated)

string(LENGTH "${original}" original_length)
if(original_length EQUAL 0)
  message(FATAL_ERROR "make_mutant: ${ORIGINAL_TEXT} is empty")
endif()
set(rest "${source}")
set(count 0)
while(TRUE)
  string(FIND "${rest}" "${original}" at)
  if(at EQUAL -1)
    break()
  endif()
  math(EXPR count "${count} + 1")
  math(EXPR after "${at} + ${original_length}")
  string(SUBSTRING "${rest}" ${after} -1 rest)
endwhile()
if(NOT count EQUAL 1)
  message(FATAL_ERROR "make_mutant: the text of ${ORIGINAL_TEXT} occurs ${count} times in "
                      "${SOURCE}; it must occur exactly once")
endif()

string(REPLACE "${original}" "${mutated}" result "${source}")
file(WRITE "${OUTPUT}.new" "${result}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
