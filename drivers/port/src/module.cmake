# Stand-in for the submodule D until it exists.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/drive_standin.cc)
