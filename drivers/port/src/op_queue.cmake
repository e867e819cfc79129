# Port layer: card objects and the operation queue.
list(APPEND NCXPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/op_queue.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
