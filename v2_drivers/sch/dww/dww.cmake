# The DW-Write data path: buffers, mtags, checks and layout choice
# (sch_dww.cc), and the DMA-write packets with their channel chains
# (sch_dww_pkt.cc).
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_dww.cc ${CMAKE_CURRENT_LIST_DIR}/sch_dww_pkt.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
