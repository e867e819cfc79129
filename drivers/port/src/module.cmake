# Stand-ins for the submodules s and D until they exist.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/sch_standin.cc
     ${CMAKE_CURRENT_LIST_DIR}/drive_standin.cc)
