# lw_discover_test_groups(<target> [FILTER <gtest filter>] [ALONE <regex>] [TIMEOUT <s>]
#                         [ENVIRONMENT <NAME=value>...])
#
# Registers a GoogleTest program's cases with ctest a few suites to an entry: consecutive suites
# share one process, named by their filter ("A.*:B.*", a failure's output names the failing case),
# so the sanitizers' start-up and exit are paid once per batch (cmake/TestGroupsAdd.cmake bounds
# a batch's size). Cases whose "<Suite>.<Case>" matches ALONE keep an entry and a process of
# their own: use it for cases that need one (a private environment, checks made at exit, state a
# process keeps once set). The cases are listed after each build, so a new test file or case
# needs no registration of its own. TIMEOUT is one case's limit; a batch gets it once for each
# case it holds, up to five times as long.
#
# The ThreadSanitizer build keeps one suite to an entry: its preset picks the suites it runs by
# their entries' names.
set(LW_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestGroupsAdd.cmake)

function(lw_discover_test_groups target)
  cmake_parse_arguments(ARG "" "FILTER;ALONE;TIMEOUT" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR group_timeout "${ARG_TIMEOUT} * 5")
  # Up to eight suites and 30 cases an entry: under a third of the processes one suite to an
  # entry takes, while the longest entries stay under a fifth of the whole run on two cores.
  set(batch_suites 8)
  set(batch_cases 30)
  if(LW_TSAN)
    set(batch_suites 1)
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(tests_file ${base}_groups.cmake)
  set(include_file ${base}_groups_include.cmake)
  set(list_variable ${target}_entries)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${tests_file}
    COMMAND ${CMAKE_COMMAND}
      -D TEST_EXECUTABLE=$<TARGET_FILE:${target}>
      -D CTEST_FILE=${tests_file}
      -D TEST_FILTER=${ARG_FILTER}
      -D ALONE=${ARG_ALONE}
      -D BATCH_SUITES=${batch_suites}
      -D BATCH_CASES=${batch_cases}
      -D GROUP_TIMEOUT=${group_timeout}
      -D ALONE_TIMEOUT=${ARG_TIMEOUT}
      -D DISCOVERY_TIMEOUT=60
      -D LIST_VARIABLE=${list_variable}
      -P ${LW_TEST_GROUPS_SCRIPT}
    VERBATIM)
  # The environment is set here, as one value, so its ";"-separated variables stay together.
  file(WRITE ${include_file}
    "if(EXISTS [==[${tests_file}]==])\n"
    "  include([==[${tests_file}]==])\n"
    "  set_tests_properties(\${${list_variable}} PROPERTIES\n"
    "    WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "    ENVIRONMENT [==[${ARG_ENVIRONMENT}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
