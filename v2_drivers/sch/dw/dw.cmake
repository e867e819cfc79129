# The delayed-write side: the write queue's dispatcher with the DW state
# machine, the DW-Start and DW-Commit entries, and the completion of
# DW-Starts and DW-Commits.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_dw.cc ${CMAKE_CURRENT_LIST_DIR}/sch_dwsc.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_dw_comp.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
