# The uncompressed RTP video input's readers of outside bytes.
corvano_fuzz(fuzz_stan82_sap SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_stan82_sap.cpp LIBS corvano_core)
corvano_fuzz(fuzz_stan82_rtp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_stan82_rtp.cpp LIBS corvano_core)
