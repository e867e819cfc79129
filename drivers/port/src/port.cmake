# Port layer: the upper layer's callbacks and interrupt handler tables, and
# the port services.
list(APPEND NCXPORT_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/port_callbacks.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_services.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
