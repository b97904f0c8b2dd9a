# Paced RFC 4175 sender with SAP announcements (1080p25 and other sizes).
add_executable(raw_rtp_sender ${CMAKE_CURRENT_SOURCE_DIR}/raw_rtp_sender.cpp)
