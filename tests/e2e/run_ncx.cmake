# Runs ncx one or more times in a scratch folder of its own and checks each
# run's exit status and output (stdout and stderr together).
#   -DNCX=path -DNAME=test -DSCRATCH_ROOT=folder [-DSETUP=list] -DSTEPS=n
#   and for each step i (1..n): -DRC_i=status [-DOPTS_i=list] [-DCOMMANDS_i=text]
#   [-DEXPECT_i=regexes] [-DREJECT_i=regexes] [-DTIMEOUT_i=seconds]
#   [-DSLOWDOWN=factor] (every timeout multiplied by it)
# (ncx_e2e in CMakeLists.txt writes these.)
# The folder is new for every run of the test (two runs of one build, or two
# CTest processes, never share one) and is removed when the test passes; a
# failed test leaves it for a look. SETUP prepares it before the first step:
# "fifo:PATH" makes a FIFO, "file:PATH" an empty file (PATH relative to it).
# COMMANDS goes to -c, with "%SEMI%" standing for ';'. Every EXPECT must
# match the step's output, no REJECT may.
# Lists arrive joined by "%NEXT%"; ';' inside an item as "%SEMI%".
foreach(v SETUP)
  string(REPLACE "%NEXT%" ";" ${v} "${${v}}")
endforeach()
foreach(i RANGE 1 ${STEPS})
  foreach(v OPTS EXPECT REJECT)
    string(REPLACE "%NEXT%" ";" ${v}_${i} "${${v}_${i}}")
  endforeach()
endforeach()

string(RANDOM LENGTH 10 ALPHABET 0123456789abcdefghijklmnopqrstuvwxyz tag)
set(dir ${SCRATCH_ROOT}/${NAME}-${tag})
while(EXISTS ${dir})
  string(RANDOM LENGTH 10 ALPHABET 0123456789abcdefghijklmnopqrstuvwxyz tag)
  set(dir ${SCRATCH_ROOT}/${NAME}-${tag})
endwhile()
file(MAKE_DIRECTORY ${dir})

foreach(item IN LISTS SETUP)
  string(REGEX MATCH "^(fifo|file):(.+)$" ok "${item}")
  if(NOT ok)
    message(FATAL_ERROR "bad SETUP item '${item}'")
  endif()
  get_filename_component(parent ${dir}/${CMAKE_MATCH_2} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(CMAKE_MATCH_1 STREQUAL "fifo")
    execute_process(COMMAND mkfifo ${dir}/${CMAKE_MATCH_2} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "mkfifo ${dir}/${CMAKE_MATCH_2} failed")
    endif()
  else()
    file(TOUCH ${dir}/${CMAKE_MATCH_2})
  endif()
endforeach()

set(why "")
foreach(i RANGE 1 ${STEPS})
  set(cmd ${NCX} ${OPTS_${i}})
  set(timeout 120)
  if(TIMEOUT_${i})
    set(timeout ${TIMEOUT_${i}})
  endif()
  # Sanitized builds run the same work several times slower.
  if(SLOWDOWN)
    math(EXPR timeout "${timeout} * ${SLOWDOWN}")
  endif()
  if(DEFINED COMMANDS_${i} AND NOT COMMANDS_${i} STREQUAL "")
    string(REPLACE "%SEMI%" ";" commands "${COMMANDS_${i}}")
    execute_process(COMMAND ${cmd} -c "${commands}" RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE out TIMEOUT ${timeout} WORKING_DIRECTORY ${dir})
  else()
    execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
                    TIMEOUT ${timeout} WORKING_DIRECTORY ${dir})
  endif()
  if(STEPS GREATER 1)
    message("---- run ${i} of ${STEPS}")
  endif()
  message("${out}")
  if(NOT "${rc}" STREQUAL "${RC_${i}}")
    set(why "ncx exited with '${rc}', expected ${RC_${i}}")
  endif()
  foreach(re IN LISTS EXPECT_${i})
    string(REPLACE "%SEMI%" ";" re "${re}")
    if(why STREQUAL "" AND NOT out MATCHES "${re}")
      set(why "output does not match: ${re}")
    endif()
  endforeach()
  foreach(re IN LISTS REJECT_${i})
    string(REPLACE "%SEMI%" ";" re "${re}")
    if(why STREQUAL "" AND out MATCHES "${re}")
      set(why "output matches: ${re}")
    endif()
  endforeach()
  if(NOT why STREQUAL "")
    if(STEPS GREATER 1)
      set(why "run ${i}: ${why}")
    endif()
    message(FATAL_ERROR "${why}\n(scratch folder kept: ${dir})")
  endif()
endforeach()
file(REMOVE_RECURSE ${dir})
