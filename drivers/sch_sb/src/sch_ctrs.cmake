# The scheduler's counter sets over the per-CPU counter core (mp_ctr).
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/sch_ctrs.cc)
