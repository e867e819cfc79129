# The scheduler's part of the format record and the software data fields
# behind it.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_qformat.cc
     ${CMAKE_CURRENT_LIST_DIR}/qformat_port_seam.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
