# Controller hardware layer.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/pd_hw_hal.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
