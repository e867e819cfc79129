# Runs ncx and checks its exit status and output (stdout and stderr together).
#   -DNCX=path -DEXPECT_RC=n [-DOPTS=list] [-DCOMMANDS=text] [-DEXPECT=regexes]
#   [-DREJECT=regexes]
# COMMANDS goes to -c, with "%SEMI%" standing for ';'. Every EXPECT must
# match the output, no REJECT may.
set(cmd ${NCX} ${OPTS})
if(DEFINED COMMANDS AND NOT COMMANDS STREQUAL "")
  string(REPLACE "%SEMI%" ";" COMMANDS "${COMMANDS}")
  execute_process(COMMAND ${cmd} -c "${COMMANDS}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE out TIMEOUT 120)
else()
  execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
                  TIMEOUT 120)
endif()
message("${out}")
if(NOT "${rc}" STREQUAL "${EXPECT_RC}")
  message(FATAL_ERROR "ncx exited with '${rc}', expected ${EXPECT_RC}")
endif()
foreach(re IN LISTS EXPECT)
  if(NOT out MATCHES "${re}")
    message(FATAL_ERROR "output does not match: ${re}")
  endif()
endforeach()
foreach(re IN LISTS REJECT)
  if(out MATCHES "${re}")
    message(FATAL_ERROR "output matches: ${re}")
  endif()
endforeach()
