# The SCSI adapter's command handling.
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/scsi_adapter.cc)
