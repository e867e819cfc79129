# Scheduler card services: the device monitor (power and thermal
# throttling) and per-CPU counters and counter sets, which both drivers
# build; the diagnostics block, this generation's own.
list(APPEND NCXSVC_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/dm.cc
     ${CMAKE_CURRENT_LIST_DIR}/mp_ctr.cc)
list(APPEND NCXSVC_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_diags.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
