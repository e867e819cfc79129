# The FTL of a zone: its instance and basic bring-up, segment records and
# write-buffer layouts, with the stand-ins of the modules still to come.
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
     ${CMAKE_CURRENT_LIST_DIR}/wb_layout_gc.cc
     ${CMAKE_CURRENT_LIST_DIR}/wb_layout.cc
     ${CMAKE_CURRENT_LIST_DIR}/wb_layout_dw.cc
     ${CMAKE_CURRENT_LIST_DIR}/ftl_standin.cc
     ${CMAKE_CURRENT_LIST_DIR}/ftl_trans_standin.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_facade.cc
     ${CMAKE_CURRENT_LIST_DIR}/ftl_standin_full.cc
     ${CMAKE_CURRENT_LIST_DIR}/ftl_raid1.cc
     ${CMAKE_CURRENT_LIST_DIR}/ftl_flash_nio.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_alt.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
