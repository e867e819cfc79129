# The issue side: request queues and their service, the scheduler thread,
# the hand-off to the port and the issue of reads.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_queue.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_thread.cc ${CMAKE_CURRENT_LIST_DIR}/sch_read.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
