# The completion side: the completion thread and its response handling,
# the completion queues and the read's completion; with the stand-ins of
# the parts it calls that are not built yet.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_comp.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_resp.cc ${CMAKE_CURRENT_LIST_DIR}/sch_compq.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_rd_comp.cc ${CMAKE_CURRENT_LIST_DIR}/cq_standin.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
