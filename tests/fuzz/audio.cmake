# Audio packets of any content through the decoder and the output callback.
corvano_fuzz(fuzz_audio_packets SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_audio_packets.cpp LIBS corvano_core)
