# Recovery reads of a failed delayed write: the DW recovery reads from write
# SRAM into the DU's read-before-DW buffer.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_dw_recov.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
