# Run after a test program is linked (cmake -P): lists its GoogleTest suites
# and writes a CTest file that registers each suite as one test, run as
#   <program> --gtest_filter=<suite>.*
# A suite whose tests passed but for some that skipped exits 77 (the test
# programs' main, Tests/common/TestRun.hpp), which CTest reports as skipped;
# the output names each skipped test and why. (A skip pattern on the output
# would not do: CTest lets it hide a failure of the same run.)
# Variables: PROGRAM, LABEL, WORKDIR, OUT.
execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 60
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "listing the tests of ${PROGRAM} failed (${_rc}):\n${_out}\n${_err}")
endif()

# A parameter printed after a test's name may hold a semicolon, which would
# split that line in two here: take them out before splitting into lines.
string(REPLACE ";" "," _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_text "")
set(_count 0)
foreach(_line IN LISTS _lines)
  # A suite's line starts in the first column and ends with a dot, before an
  # optional comment ("TypedSuite/0.  # TypeParam = int"); its tests'
  # lines are indented.
  if(_line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    string(APPEND _text
      "add_test([==[${_suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${_suite}]==] PROPERTIES LABELS [==[${LABEL}]==] WORKING_DIRECTORY [==[${WORKDIR}]==] SKIP_RETURN_CODE 77)\n")
    math(EXPR _count "${_count} + 1")
  endif()
endforeach()
if(_count EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${PROGRAM} lists no test suite:\n${_out}")
endif()
file(WRITE "${OUT}" "${_text}")
