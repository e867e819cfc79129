# Message numbers of log sites: every source file of the modules with log
# sites owns a range of numbers, and each site gets its own number in its
# file's range, so no two sites of the build share a number and a number
# leads back to its file and line.
#
# fmm_msg_table(OUT_DIR) runs scripts/fmm_msg_table.py, which writes
# OUT_DIR/fmm_msg_files.h (the table the log macros look their file up in:
# base and span m, a site's number is base + (line - 1) % m) and
# OUT_DIR/fmm_msg_files.txt ("number path:line" for each site, numbers in
# hex, for operators). A file keeps its m while it still separates its sites,
# so an edit rewrites the header (and rebuilds every logging file) only when
# it must. Files without sites are listed with m = 0: a site in one fails to
# compile until the table is made again. Numbers below the first base are
# left to code outside the modules (tests), 0xFFFF stays the always-printed
# number.
set(FMM_MSG_FIRST 4096)
set(FMM_MSG_LAST 65534)

function(fmm_msg_table out_dir)
  set(root ${PROJECT_SOURCE_DIR})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${root}
       ${root}/drivers/*.cc ${root}/drivers/*.h
       ${root}/v2_drivers/*.cc ${root}/v2_drivers/*.h
       ${root}/module/*.cc ${root}/module/*.h)
  # Where a file's sites sit decides its numbers: re-run this whenever one changes.
  list(TRANSFORM files PREPEND ${root}/ OUTPUT_VARIABLE paths)
  set(script ${root}/scripts/fmm_msg_table.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${paths} ${script})
  # The system's interpreter first: a wrapper in PATH (pyenv) costs more than the scan.
  find_program(FMM_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
  execute_process(
    COMMAND ${FMM_PYTHON3} ${script} ${root} ${out_dir} ${FMM_MSG_FIRST} ${FMM_MSG_LAST} ${files}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Message number table not made: ${err}")
  endif()
endfunction()
