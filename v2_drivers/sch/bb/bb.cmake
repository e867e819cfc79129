# The second generation's bad-block manager over the shared unit
# (drivers/sch_sb/b2mu).
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/b2mu_main.cc ${CMAKE_CURRENT_LIST_DIR}/b2mu_seams.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
