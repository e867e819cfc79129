# The second generation's card bring-up, completion and shut-down, and the
# stand-ins of the per-controller steps it takes from code still to come.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/gen2_init.cc
                          ${CMAKE_CURRENT_LIST_DIR}/gen2_complete.cc
                          ${CMAKE_CURRENT_LIST_DIR}/gen2_seams.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
