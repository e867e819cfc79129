# Data protection: RAID1 metadata I/O, error statistics, the bad-block
# handler and the read-disturb counters (relocation, reconstruction,
# rebuild and parity join them here).
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftl_raid1.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_errstats.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_ue.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_bbh.cc
     ${CMAKE_CURRENT_LIST_DIR}/bbh_handlers.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_rdwl.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_rd_resubmit.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_relocate.cc)
