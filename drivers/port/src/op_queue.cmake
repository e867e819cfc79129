# Port layer: card objects and the operation queue.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/op_queue.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
