# Port layer: NAND identification and die ids, CRC-16 tables of data-path
# protection, the I2C master, sensors and hardware timers.
list(APPEND NCXPORT_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/dpp_utils.cc
     ${CMAKE_CURRENT_LIST_DIR}/tsr_i2c.cc
     ${CMAKE_CURRENT_LIST_DIR}/tsr_nand_cfi.cc
     ${CMAKE_CURRENT_LIST_DIR}/tsr_sensors.cc
     ${CMAKE_CURRENT_LIST_DIR}/tsr_timer.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
