# Card services both drivers build: the FTL's callback slots.
list(APPEND NCXSVC_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/ndm_callbacks.cc)
