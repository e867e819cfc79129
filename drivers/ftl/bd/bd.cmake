# Block devices: the submodule `D` with its device registry, the block-layer
# shim and the block layer the driver supplies itself; stand-ins for the
# parts not built yet (*_standin.cc).
list(APPEND NCXV3_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/bd.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_blk.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_os.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_mgmt.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_stats.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_dw.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_dw_wthru.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_write.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_dnode.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_usb.cc
     ${CMAKE_CURRENT_LIST_DIR}/bd_ftl_standin.cc)
list(APPEND NCXV3_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
