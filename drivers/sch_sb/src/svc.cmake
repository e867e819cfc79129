# Card services both drivers build: the FTL's callback slots, and the
# scheduler's counter sets over the per-CPU counter core.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/ndm_callbacks.cc)
