# The second generation's program/erase count manager over the shared unit
# (drivers/sch_sb/src/pemu.cc) and the NOR record migrations.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/pemu_main.cc ${CMAKE_CURRENT_LIST_DIR}/nor_mig.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
