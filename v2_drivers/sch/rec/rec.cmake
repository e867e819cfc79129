# Recovery reads of a failed delayed write: the DW recovery reads from write
# SRAM into the DU's read-before-DW buffer, and the sub-block-index reads
# that rebuild a write block from where the alternate-location scan found it.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_dw_recov.cc
                          ${CMAKE_CURRENT_LIST_DIR}/sch_sub_bi.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
