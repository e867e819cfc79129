# The map segments under the reverse-map tree and the reverse-map service.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/btu_mseg.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_mseg_init.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
