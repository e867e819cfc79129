# Port layer: the NOR chip driver, the NOR partition layer and the NOR-only
# submodule `E`.
list(APPEND NCXPORT_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/enor_lib.cc
     ${CMAKE_CURRENT_LIST_DIR}/enor_mod.cc
     ${CMAKE_CURRENT_LIST_DIR}/ynor.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
