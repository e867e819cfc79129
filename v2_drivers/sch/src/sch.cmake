# The scheduler: its I/O records, operation table, status maps, tunables and
# the frozen-state stop.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_ops.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_frozen.cc ${CMAKE_CURRENT_LIST_DIR}/sch_records.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/../include)
