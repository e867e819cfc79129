# The bad-block management unit.
list(APPEND NCXSVC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/b2mu_main.cc)
list(APPEND NCXSVC_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
