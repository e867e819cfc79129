# A zone's layout (DU map, write groups, SRAM slots, block-number
# conversion), the division of meta tags, the scheduler state and the zone
# information calls.
list(APPEND NCXV2_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_zone_map.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_tag_budget.cc ${CMAKE_CURRENT_LIST_DIR}/sch_zone_api.cc
     ${CMAKE_CURRENT_LIST_DIR}/sch_state.cc ${CMAKE_CURRENT_LIST_DIR}/sch_spscq.cc)
list(APPEND NCXV2_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
