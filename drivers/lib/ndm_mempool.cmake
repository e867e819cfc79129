# Scheduler library: the I/O memory pools.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndm_mempool.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
