# Scheduler library: the I/O memory pools.
list(APPEND NCXSVC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ndm_mempool.cc)
list(APPEND NCXSVC_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
