# Namespaces and key ranges of an FTL instance; the namespace metadata in
# namespace 0, the namespace control object and HA markers.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/btu_ns.cc
     ${CMAKE_CURRENT_LIST_DIR}/key_range.cc
     ${CMAKE_CURRENT_LIST_DIR}/qns_flash.cc
     ${CMAKE_CURRENT_LIST_DIR}/qns.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_ha.cc
     ${CMAKE_CURRENT_LIST_DIR}/qns_host.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
# The host program's way to the in-driver namespace interface.
list(APPEND NCXV3_EXPORTS ${CMAKE_CURRENT_LIST_DIR}/qns_host.map)
