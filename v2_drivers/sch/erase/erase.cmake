# Erases (the operation's prepare, issue and completion) and the FTL's
# bad-block calls.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_erase.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_bb_api.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
