# Run at build time (after a test program links): lists the program's cases and writes the ctest
# entries that run them. Consecutive suites of the listing share an entry and a process, a few
# at a time, so the sanitizers' start-up and exit (over half a second each) are paid once per
# batch instead of once per suite; a batch is named by its suites' filter ("A.*:B.*:C.*", what
# --gtest_filter takes to run it again) and a failing batch's output names the failing cases.
# Cases matching ALONE each keep an entry (and a process) of their own, named "<Suite>.<Case>".
#
# A batch holds at most BATCH_SUITES suites and, unless one suite alone has more, BATCH_CASES
# cases: the build knows no case's duration, so the bound keeps every entry short enough that
# ctest, starting the entries in the order listed, never leaves one core waiting long on the last.
# A batch's time limit is ALONE_TIMEOUT (one case's limit) for each case it holds, up to
# GROUP_TIMEOUT.
#
# Variables: TEST_EXECUTABLE, CTEST_FILE, TEST_FILTER (a --gtest_filter, may be empty), ALONE (a
# regular expression over "<Suite>.<Case>", may be empty), BATCH_SUITES, BATCH_CASES,
# GROUP_TIMEOUT, ALONE_TIMEOUT, DISCOVERY_TIMEOUT, LIST_VARIABLE (the list the written file fills
# with its entries' names, for the properties every entry shares: lw_discover_test_groups sets
# those).
cmake_minimum_required(VERSION 3.25)

set(filter_arg)
if(TEST_FILTER)
  set(filter_arg "--gtest_filter=${TEST_FILTER}")
endif()
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests ${filter_arg}
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
endif()

# Case names here are plain identifiers (with "/" and digits for parameterised ones), so the
# listing splits on lines safely; a "#" comment after a name (type or value parameters) is dropped.
string(REPLACE ";" "" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^  +(.+)$")
    list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
  else()
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    list(APPEND suites "${suite}")
    set(cases_${suite})
  endif()
endforeach()

function(quoted out value)
  set(${out} "[==[${value}]==]" PARENT_SCOPE)
endfunction()

quoted(executable "${TEST_EXECUTABLE}")
set(script "set(${LIST_VARIABLE})\n")

# The batch being filled: its suites' filters, the cases it leaves to entries of their own, and
# how many cases it runs.
set(batch_suites)
set(batch_excluded)
set(batch_cases 0)
macro(write_batch)
  if(batch_suites)
    list(JOIN batch_suites ":" batch_name)
    set(batch_filter "${batch_name}")
    if(batch_excluded)
      list(JOIN batch_excluded ":" excluded)
      string(APPEND batch_filter "-${excluded}")
    endif()
    math(EXPR batch_timeout "${ALONE_TIMEOUT} * ${batch_cases}")
    if(batch_timeout GREATER GROUP_TIMEOUT)
      set(batch_timeout ${GROUP_TIMEOUT})
    endif()
    quoted(name "${batch_name}")
    quoted(batch_filter "--gtest_filter=${batch_filter}")
    string(APPEND script "add_test(${name} ${executable} ${batch_filter})\n")
    # No skip pattern here: one skipped case would otherwise hide another's failure.
    string(APPEND script "set_tests_properties(${name} PROPERTIES TIMEOUT ${batch_timeout})\n")
    string(APPEND script "list(APPEND ${LIST_VARIABLE} ${name})\n")
  endif()
  set(batch_suites)
  set(batch_excluded)
  set(batch_cases 0)
endmacro()

foreach(suite IN LISTS suites)
  set(together)
  set(alone)
  foreach(case IN LISTS cases_${suite})
    if(ALONE AND "${suite}.${case}" MATCHES "${ALONE}")
      list(APPEND alone "${case}")
    else()
      list(APPEND together "${case}")
    endif()
  endforeach()
  if(together)
    list(LENGTH together count)
    list(LENGTH batch_suites held)
    math(EXPR after "${batch_cases} + ${count}")
    if(held GREATER_EQUAL BATCH_SUITES OR after GREATER BATCH_CASES)
      write_batch()
    endif()
    list(APPEND batch_suites "${suite}.*")
    list(TRANSFORM alone PREPEND "${suite}." OUTPUT_VARIABLE excluded)
    list(APPEND batch_excluded ${excluded})
    math(EXPR batch_cases "${batch_cases} + ${count}")
  endif()
  foreach(case IN LISTS alone)
    quoted(name "${suite}.${case}")
    quoted(case_filter "--gtest_filter=${suite}.${case}")
    string(APPEND script "add_test(${name} ${executable} ${case_filter})\n")
    string(APPEND script "set_tests_properties(${name} PROPERTIES TIMEOUT ${ALONE_TIMEOUT}"
                         " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    string(APPEND script "list(APPEND ${LIST_VARIABLE} ${name})\n")
  endforeach()
endforeach()
write_batch()
file(WRITE "${CTEST_FILE}" "${script}")
