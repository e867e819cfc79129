# The scheduler's request credits and its issue and completion checks.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_helper_rl.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_helper.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
