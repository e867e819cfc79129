# The forward maps: the radix tree and the sparse hash map (the translation
# context, sector-level table, reverse map, map segments and map dump join
# them here).
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/qtree.cc
     ${CMAKE_CURRENT_LIST_DIR}/qtree_sparse.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
# The map dump.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/btu_dump.cc)
