# Port layer, third generation only: submodule `p` for device id 0x50 with
# the interrupt entry, the controller hardware layer, the card bring-up,
# completion and shut-down sequences, and the NAND parameters record.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/gen3_init.cc
     ${CMAKE_CURRENT_LIST_DIR}/gen3_complete.cc
     ${CMAKE_CURRENT_LIST_DIR}/nand_params.cc
     ${CMAKE_CURRENT_LIST_DIR}/pd_hw_hal.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_gen3.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_main.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
