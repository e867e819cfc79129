# Run after a test binary is linked: lists its test suites and writes a CTest
# file with one test per suite (`BINARY:Suite`, run with --gtest_filter).
# One process per suite rather than per case: starting a process (above all
# under the sanitizers) cost more CPU than most cases themselves, and a suite
# still spreads a big binary over the cores.
# Inputs: TEST_EXE, OUT, LABEL, NAME, WORKDIR, SOAK (suites, comma-separated,
# that also carry the label `soak`), NOT_TSAN (the same for `not_tsan`),
# NOT_TSAN_ALL (ON when NOT_TSAN names every suite the binary may have).
execute_process(COMMAND ${TEST_EXE} --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXE} --gtest_list_tests failed (${rc})")
endif()
string(REPLACE "\n" ";" lines "${listing}")
string(REPLACE "," ";" soak "${SOAK}")
string(REPLACE "," ";" not_tsan "${NOT_TSAN}")
set(body "")
foreach(line IN LISTS lines)
  # Suite lines start in column 0 and end with '.', perhaps followed by a
  # comment naming the parameter type.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(labels "${LABEL}")
    list(FIND soak "${suite}" at)
    if(at GREATER -1)
      set(labels "${LABEL};soak")
      list(REMOVE_ITEM soak "${suite}")
    endif()
    list(FIND not_tsan "${suite}" at)
    if(at GREATER -1)
      list(APPEND labels not_tsan)
      list(REMOVE_ITEM not_tsan "${suite}")
    elseif(NOT_TSAN_ALL)
      # ThreadSanitizer does not build this binary: a suite not named would
      # leave it unjudged.
      message(FATAL_ERROR "${TEST_EXE}: suite ${suite} is not named after NOT_TSAN ALL "
                          "(name it there with its reason, or take ALL away)")
    endif()
    string(APPEND body
      "add_test([=[${NAME}:${suite}]=] [=[${TEST_EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${NAME}:${suite}]=] PROPERTIES LABELS \"${labels}\" WORKING_DIRECTORY [=[${WORKDIR}]=])\n")
  endif()
endforeach()
# A soak suite the binary no longer has is a stale name, not a silent no-op.
if(soak)
  message(FATAL_ERROR "${TEST_EXE} has no suite ${soak} (listed as SOAK)")
endif()
if(not_tsan)
  message(FATAL_ERROR "${TEST_EXE} has no suite ${not_tsan} (listed as NOT_TSAN)")
endif()
file(WRITE "${OUT}.new" "${body}")
file(RENAME "${OUT}.new" "${OUT}")
