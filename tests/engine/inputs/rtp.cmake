# The engine's own RTP receiver: its wire readers, and the receive path
# against crafted datagrams and real senders.
corvano_test(test_rtp_parsers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rtp_parsers.cpp
  LIBS corvano_core LABELS unit TIMEOUT 60)
# The receiver, its side task for announced audio and the decoders run
# together here: under ThreadSanitizer this is the race check of the path.
corvano_test(test_rtp_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rtp_receive.cpp LIBS ${CMAKE_DL_LIBS}
  LABELS "peer;unit;tsan" TIMEOUT 300)
target_include_directories(test_rtp_receive PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/engine/core
  ${CMAKE_SOURCE_DIR}/engine/inputs)
add_dependencies(test_rtp_receive corvano64)
# The stream announcement arrives on one fixed port.
set_tests_properties(test_rtp_receive PROPERTIES RESOURCE_LOCK corvano_port_5004)
