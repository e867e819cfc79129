# Alternate write locations: the Alt-Set operation and the FTL's API that
# installs, validates and clears a queue block's locations.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_alt.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_alt_scan.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
