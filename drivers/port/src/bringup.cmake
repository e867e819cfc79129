# Port layer: card bring-up, controller geometry, completion, default
# interrupt handling and shut-down.
list(APPEND NCXPORT_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/port_init.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_geometry.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_complete.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
