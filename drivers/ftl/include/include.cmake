# The FTL's shared headers: the instance, the qftl_* facade, segment records.
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
