# Port layer: card records and tables (format record and CRC-32, serial and
# OEM records, card information table, gateway list).
list(APPEND NCXPORT_SOURCES
     ${CMAKE_CURRENT_LIST_DIR}/card_info.cc
     ${CMAKE_CURRENT_LIST_DIR}/gw.cc
     ${CMAKE_CURRENT_LIST_DIR}/oem_info.cc
     ${CMAKE_CURRENT_LIST_DIR}/port_qformat.cc
     ${CMAKE_CURRENT_LIST_DIR}/tsr_otp.cc)
list(APPEND NCXPORT_INCLUDES ${CMAKE_CURRENT_LIST_DIR}/include)
