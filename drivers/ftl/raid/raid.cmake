# Host-side parity and data-attribute checks (and the slice rebuild), which
# both drivers build.
list(APPEND NCXRAID_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftl_parity.cc
     ${CMAKE_CURRENT_LIST_DIR}/btu_rebuild.cc)
list(APPEND NCXRAID_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
