# The headers that gather what the bring-up and the facade call.
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
