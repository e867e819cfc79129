# Card services both drivers build: the FTL's callback slots and the frame of
# a management-module-1 request.
list(APPEND NCXSVC_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/ndm_callbacks.cc
     ${CMAKE_CURRENT_LIST_DIR}/ndm_mgmt_frame.cc)
