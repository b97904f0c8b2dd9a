# Uncompressed RTP video input: the parsers and the assembler.
corvano_test(test_stan82_parsers SOURCES test_stan82_parsers.cpp LIBS corvano_core LABELS unit TIMEOUT 60)

# Against ffmpeg's sap muxer, through the loaded engine. Announcements use
# the well-known SAP port.
corvano_test(test_stan82_live SOURCES test_stan82_live.cpp LIBS ${CMAKE_DL_LIBS} LABELS "peer;unit" TIMEOUT 240)
target_include_directories(test_stan82_live PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_stan82_live corvano64 corvano-cli)
set_tests_properties(test_stan82_live PROPERTIES RESOURCE_LOCK corvano_port_9875)

# The receiver on a private SAP port, and the assembler under loss with
# ffmpeg's datagrams.
corvano_test(test_stan82_receiver SOURCES test_stan82_receiver.cpp LIBS corvano_core LABELS "peer;unit;tsan"
  TIMEOUT 120)
