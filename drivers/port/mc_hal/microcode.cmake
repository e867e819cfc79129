# Built-in microcode and instruction memory.
list(APPEND NCXPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/microcode.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
