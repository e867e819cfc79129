# Scheduler card services: the device monitor (power and thermal
# throttling), per-CPU counters and counter sets, the diagnostics block.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/dm.cc
     ${CMAKE_CURRENT_LIST_DIR}/mp_ctr.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_diags.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
