# Run at build time (after a test program links): lists the program's cases and writes one
# ctest entry per suite, named "<Suite>.*" and running that suite's cases in one process, so the
# sanitizers' start-up and exit are paid once per suite instead of once per case. A failing
# entry's output names the failing cases. Cases matching ALONE each keep an entry (and a process)
# of their own, named "<Suite>.<Case>".
#
# Variables: TEST_EXECUTABLE, CTEST_FILE, TEST_FILTER (a --gtest_filter, may be empty), ALONE (a
# regular expression over "<Suite>.<Case>", may be empty), GROUP_TIMEOUT, ALONE_TIMEOUT,
# DISCOVERY_TIMEOUT, LIST_VARIABLE (the list the written file fills with its entries' names, for
# the properties every entry shares: lw_discover_test_groups sets those).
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

set(script "set(${LIST_VARIABLE})\n")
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
    set(group_filter "${suite}.*")
    if(alone)
      list(TRANSFORM alone PREPEND "${suite}." OUTPUT_VARIABLE excluded)
      list(JOIN excluded ":" excluded)
      string(APPEND group_filter "-${excluded}")
    endif()
    quoted(name "${suite}.*")
    quoted(executable "${TEST_EXECUTABLE}")
    quoted(group_filter "--gtest_filter=${group_filter}")
    string(APPEND script "add_test(${name} ${executable} ${group_filter})\n")
    # No skip pattern here: one skipped case would otherwise hide another's failure.
    string(APPEND script "set_tests_properties(${name} PROPERTIES TIMEOUT ${GROUP_TIMEOUT})\n")
    string(APPEND script "list(APPEND ${LIST_VARIABLE} ${name})\n")
  endif()
  foreach(case IN LISTS alone)
    quoted(name "${suite}.${case}")
    quoted(executable "${TEST_EXECUTABLE}")
    quoted(case_filter "--gtest_filter=${suite}.${case}")
    string(APPEND script "add_test(${name} ${executable} ${case_filter})\n")
    string(APPEND script "set_tests_properties(${name} PROPERTIES TIMEOUT ${ALONE_TIMEOUT}"
                         " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])\n")
    string(APPEND script "list(APPEND ${LIST_VARIABLE} ${name})\n")
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
