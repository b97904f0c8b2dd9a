# The GigE input's assembler of GVSP datagrams.
corvano_fuzz(fuzz_gige_assembler SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_gige_assembler.cpp LIBS corvano_core)
# IPv4 packets from the kernel's ring read as UDP datagrams, into the assembler.
corvano_fuzz(fuzz_udp_datagram SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_udp_datagram.cpp LIBS corvano_core)
