# The SCSI adapter: its command handling and its attachment to the block
# devices (registration, paths, ioctl, SAS attributes).
list(APPEND NCXV3_SOURCES ${CMAKE_CURRENT_LIST_DIR}/scsi_adapter.cc
     ${CMAKE_CURRENT_LIST_DIR}/scsi_adapter_bd.cc)
