# Port layer: management module 0, the card and controller views, the SRAM
# zeroing and the PCIe calibration.
list(APPEND NCXPORT_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/pcie_calib.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_display.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_mgmt.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
