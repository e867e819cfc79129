# The metadata log: the map-update ring, the log's state, the writer and its
# segments on flash.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/btu_mtseg_ring.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_mtseg.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_mtw.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_mtw_seg.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_mtc.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
# The log read back at start-up.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/btu_mtlog_read.cc)
