# Garbage collection: state and passes, victims and batches, relocation.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/btu_gc.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_gc_victim.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_gc_io.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_gc_ret.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
