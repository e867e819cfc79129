# Namespaces and key ranges of an FTL instance.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/btu_ns.cc
     ${CMAKE_CURRENT_LIST_DIR}/key_range.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
