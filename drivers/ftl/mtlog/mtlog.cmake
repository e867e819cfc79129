# The metadata log: the map-update ring and the log's state (the writer is
# a stand-in until the records and the log's segments on flash land).
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/btu_mtseg_ring.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_mtseg.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_mtw_standin.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
