# The superbuffer engine's host side: the pool, submission, the completion
# ring and threads, the deferred queues, the error-queue processing, and the
# stand-ins for the scheduler core's completion work.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/sb_mgmt.cc
     ${CMAKE_CURRENT_LIST_DIR}/ncx_deferredq.cc
     ${CMAKE_CURRENT_LIST_DIR}/comp_standin.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_errq.cc)
