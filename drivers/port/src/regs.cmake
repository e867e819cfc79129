# Register map, pseudo registers, register programming and subchannel status.
list(APPEND NCXPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_regs.cc
     ${CMAKE_CURRENT_LIST_DIR}/osprin_regs.cc ${CMAKE_CURRENT_LIST_DIR}/ferand_status.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_freeze.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
