# Stand-ins for the submodules m and D until they exist.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/mgmt_standin.cc
     ${CMAKE_CURRENT_LIST_DIR}/drive_standin.cc)
