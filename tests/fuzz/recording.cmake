# Recording and playback: the tag-index reader and the file player's packet
# path (demuxer, packet type, route stream).
corvano_fuzz(fuzz_sdx_index SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sdx_index.cpp LIBS corvano_core)
corvano_fuzz(fuzz_player_packets SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_player_packets.cpp LIBS corvano_core)
