# Data protection: RAID1 metadata I/O (error statistics, the bad-block
# handler, relocation, reconstruction, rebuild and parity join it here).
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftl_raid1.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_errstats.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_ue.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_bbh.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_rdwl.cc)
