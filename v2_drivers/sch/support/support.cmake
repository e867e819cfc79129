# The scheduler's primitives: tag pools, worker threads, the single-thread
# queue, the card-stopping forms of the shared queue and memory pools, and
# the DMA write-buffer pools.
list(APPEND NCXV2_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/tagpool.cc
     ${CMAKE_CURRENT_LIST_DIR}/gworker.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_queues.cc
     ${CMAKE_CURRENT_LIST_DIR}/dma_wrbuf.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_mempool.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
