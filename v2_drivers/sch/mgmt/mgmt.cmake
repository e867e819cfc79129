# The scheduler's diagnostics statistics, the NOR statistics record,
# management module 1 and the drive's registers "info", "format", "stats"
# and "credits".
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_diags.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_nor_stats.cc ${CMAKE_CURRENT_LIST_DIR}/sch_mgmt.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_proc.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
