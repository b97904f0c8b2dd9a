# Paced RFC 4175 sender with SAP announcements (1080p25 and other sizes).
add_executable(raw_rtp_sender ${CMAKE_CURRENT_SOURCE_DIR}/raw_rtp_sender.cpp)
install(TARGETS raw_rtp_sender RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
corvano_manpage(raw_rtp_sender "paced uncompressed RTP video sender with SAP announcements")
