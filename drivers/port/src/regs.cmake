# Register map, pseudo registers, register programming and subchannel status.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_regs.cc
     ${CMAKE_CURRENT_LIST_DIR}/osprin_regs.cc ${CMAKE_CURRENT_LIST_DIR}/ferand_status.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_freeze.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
