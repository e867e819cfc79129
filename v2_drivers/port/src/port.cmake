# The second generation's card bring-up, completion and shut-down, and what
# it plugs into the shared geometry, SRAM and I2C code.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/gen2_init.cc
                          ${CMAKE_CURRENT_LIST_DIR}/gen2_complete.cc
                          ${CMAKE_CURRENT_LIST_DIR}/gen2_geometry.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
