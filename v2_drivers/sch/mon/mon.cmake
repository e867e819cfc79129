# The card monitors: the temperature monitor of the older cards (the
# device monitor is the shared drivers/sch_sb/src/dm.cc).
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/temp_mon.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
