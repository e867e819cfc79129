# Credit controllers of the module and the FTL's command contexts.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/rate_ctl.cc
     ${CMAKE_CURRENT_LIST_DIR}/cmd_ctx.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
