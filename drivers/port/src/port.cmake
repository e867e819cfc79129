# Port layer: the upper layer's callbacks and interrupt handler tables, and
# the port services.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/port_callbacks.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_services.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
