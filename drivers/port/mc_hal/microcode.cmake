# Built-in microcode and instruction memory.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/microcode.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
