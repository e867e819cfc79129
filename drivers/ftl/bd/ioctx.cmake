# The I/O tracker layer, the read path and the full-FTL upgrade of the
# block devices.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ioctx.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_read.cc ${CMAKE_CURRENT_LIST_DIR}/bd_ftl.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_raid.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
