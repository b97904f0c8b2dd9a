# The engine's own RTP receiver's readers of outside bytes.
corvano_fuzz(fuzz_rtp_header SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtp_header.cpp LIBS corvano_core)
corvano_fuzz(fuzz_rtp_depacketizer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtp_depacketizer.cpp LIBS corvano_core)
corvano_fuzz(fuzz_rtp_sdp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtp_sdp.cpp LIBS corvano_core)
