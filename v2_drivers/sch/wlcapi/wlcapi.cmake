# The word-line context API of a zone and the erase-unit fix-up of reads
# with the zone's ESR switches.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_wlc_api.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_eufixup.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
