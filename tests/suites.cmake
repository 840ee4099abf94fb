# SPDX-License-Identifier: MIT
# Registers one CTest test per GoogleTest suite of the test binary, from the
# binary's own list (--gtest_list_tests), run after each build of it. A suite
# runs in one process: a sanitizer build or the emulator costs a quarter to
# half a second per process start, which per test was most of the suite's
# run time.
#
# Called as: cmake -D TEST_EXECUTABLE=... -D EMULATOR=... -D OUT=... -P suites.cmake
execute_process(COMMAND ${EMULATOR} ${TEST_EXECUTABLE} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed: ${result}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite line stands at the start of the line and ends with a point
  # (a comment on the type or parameter may follow); test lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script "add_test([==[${suite}]==] ${EMULATOR} [==[${TEST_EXECUTABLE}]==] "
                         "[==[--gtest_filter=${suite}.*]==])\n"
                         "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT 300)\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
