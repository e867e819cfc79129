# Controller hardware layer.
list(APPEND NCXPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/pd_hw_hal.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
