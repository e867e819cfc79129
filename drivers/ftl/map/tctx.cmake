# The translation context and the sector-level table over the forward maps.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/btu_trans.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_trans_l4.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_trans_build.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_seg_ref.cc)
