# Scheduler submodule `s`: the FTL's callback registry, the per-drive
# bring-up and zone construction, submission, completion, command
# generation, the write-back cache and the FTL's small calls.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/sch_init.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_zone.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_dumap.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_sram.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_qformat.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_support.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_decode.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_sbdump.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_shutdown.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_mgmt.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_comp.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_nio.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_nio_gen.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_gen_read.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_gen_write.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_regs.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_errsim.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_submit.cc
     ${CMAKE_CURRENT_LIST_DIR}/ndm_api.cc
     ${CMAKE_CURRENT_LIST_DIR}/wbcache.cc
     ${CMAKE_CURRENT_LIST_DIR}/wbcache_stab.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_alt.cc)
# The diagnostics block's software data fields (their store, sdf.cc, both drivers build).
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_diags_sdf.cc)
