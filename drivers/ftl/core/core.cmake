# The FTL instance and its bring-up, superblock, segment headers, segments,
# pools, wear levelling, erase thread, alternates, die failures, the
# sector-granular scan, write-buffer layouts and reports.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/btu_init.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_full.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_prepare.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_seg.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_super.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_segh.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_wl.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_pseg.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_fseg.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_markbad.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_erase.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_aseg.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_die.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_access.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_report.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_usb_scan.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_usb_meta.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_facade.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_alt.cc
     ${CMAKE_CURRENT_LIST_DIR}/wb_layout_gc.cc
     ${CMAKE_CURRENT_LIST_DIR}/wb_layout.cc
     ${CMAKE_CURRENT_LIST_DIR}/wb_layout_dw.cc
     ${CMAKE_CURRENT_LIST_DIR}/ftl_flash_nio.cc)
