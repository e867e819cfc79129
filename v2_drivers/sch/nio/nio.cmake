# The FTL's I/O entry: nio pools and early nios, DPP buffer pools, the
# checks and split of a nio into requests, submission, polled completion
# and the card timers; with the stand-in of the core.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_nio_pool.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_dpp.cc ${CMAKE_CURRENT_LIST_DIR}/sch_split.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_submit.cc ${CMAKE_CURRENT_LIST_DIR}/sch_poll.cc
     ${CMAKE_CURRENT_LIST_DIR}/nio_core_standin.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
