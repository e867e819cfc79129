# The scheduler submodule `s`: module load and unload, the drive object and
# its bring-up and shut-down, the FTL's zone announcements and
# notifications, reconstruct support.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_init.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_notify.cc ${CMAKE_CURRENT_LIST_DIR}/sch_reconstruct.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
