# Hand-off workers of the block devices.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/handoff.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
