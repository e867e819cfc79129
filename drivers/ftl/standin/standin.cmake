# Stand-ins of the FTL modules not built yet; each goes when its module lands.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/ftl_trans_standin.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
