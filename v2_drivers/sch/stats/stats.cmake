# The scheduler's statistics and their registers (the core's objects they
# read are stand-ins until the core lands: include/sch_core_standin.h and
# sch_stats_standin.cc).
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_stats.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_stats_show.cc ${CMAKE_CURRENT_LIST_DIR}/sch_stats_standin.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
