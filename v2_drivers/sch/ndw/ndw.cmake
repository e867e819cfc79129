# Writes without DW: the Non-DW-WR's preparation, its front-end stage (the
# data into write SRAM) and its synchronous back-end write.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_ndw.cc)
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_ndw_comp.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
