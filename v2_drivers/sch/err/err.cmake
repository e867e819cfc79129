# The error side: the controller error queue's entries turned into the
# requests' slot statuses, and the per-slice status analysis that makes
# them plane statuses, errnos, log lines, statistics and to-be-bad marks.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_err.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_status.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
