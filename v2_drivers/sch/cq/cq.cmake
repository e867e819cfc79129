# The completion side: the completion thread and its response handling,
# the completion queues and the read's completion. The stand-ins of what
# it calls of parts not built yet are with the issue side's (rq/).
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_comp.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_resp.cc ${CMAKE_CURRENT_LIST_DIR}/sch_compq.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_rd_comp.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
