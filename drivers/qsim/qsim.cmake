# Submodule `m` ("ncxmgmt"): the management node framework (nn) and the NOR
# simulator that gives every NOR partition a node.
list(APPEND NCXSVC_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/nn.cc
     ${CMAKE_CURRENT_LIST_DIR}/qsim_nor.cc)
list(APPEND NCXSVC_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
