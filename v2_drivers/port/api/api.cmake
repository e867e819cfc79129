# The second generation's own port API: its NAND parameters record.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/nand_params.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
