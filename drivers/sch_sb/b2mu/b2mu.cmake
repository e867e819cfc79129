# The bad-block management unit.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/b2mu_main.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
