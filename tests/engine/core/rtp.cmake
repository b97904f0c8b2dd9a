# The engine's own RTP receiver: its wire readers, and the receive path
# against crafted datagrams and real senders.
corvano_test(test_rtp_parsers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rtp_parsers.cpp
  LIBS corvano_core LABELS unit TIMEOUT 60)
