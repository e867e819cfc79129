# The superbuffer engine's host side: the pool, submission, the completion
# ring and threads, the deferred queues and the error-queue processing.
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/sb_mgmt.cc
     ${CMAKE_CURRENT_LIST_DIR}/ncx_deferredq.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_errq.cc)
