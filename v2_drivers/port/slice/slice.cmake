# Second-generation port layer: what of the slice-register access, microcode
# and card information only this generation has (the rest is shared in
# drivers/port/src and drivers/port/mc_hal).
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/queue_config.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
