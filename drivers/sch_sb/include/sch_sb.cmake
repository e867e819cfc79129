# Headers shared by the scheduler's parts: the drive and zone state.
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
