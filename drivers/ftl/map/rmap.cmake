# The reverse-map tree: nodes, records, updates, lookups and sync.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/qtree_flash.cc
     ${CMAKE_CURRENT_LIST_DIR}/qtree_flash_ops.cc
     ${CMAKE_CURRENT_LIST_DIR}/qtree_flash_read.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_l1replay.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_vkey.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
