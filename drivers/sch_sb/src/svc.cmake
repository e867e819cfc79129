# Card services both drivers build: the FTL's callback slots.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/ndm_callbacks.cc)
