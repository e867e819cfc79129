# Port layer: submodule `p` ("ncxport") of the second generation.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_main.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
