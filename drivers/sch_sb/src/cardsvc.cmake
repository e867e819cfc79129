# Card services kept in NOR: program/erase counts and software data fields
# (the bad-block unit lists its own in ../b2mu/b2mu.cmake).
list(APPEND NCXSVC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/pemu.cc ${CMAKE_CURRENT_LIST_DIR}/sdf.cc)
list(APPEND NCXSVC_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
