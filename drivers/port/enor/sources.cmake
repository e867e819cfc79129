# Port layer: the NOR chip driver, the NOR partition layer and the NOR-only
# submodule `E`.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/enor_lib.cc
     ${CMAKE_CURRENT_LIST_DIR}/enor_mod.cc
     ${CMAKE_CURRENT_LIST_DIR}/ynor.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
