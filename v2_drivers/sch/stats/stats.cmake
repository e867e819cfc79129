# The scheduler's statistics and their registers (the core's records they
# read: include/sch_core_standin.h).
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_stats.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_stats_show.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
