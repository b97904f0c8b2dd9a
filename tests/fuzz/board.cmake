# The encoder-board stream: the frame parser over datagrams, and composition.
corvano_fuzz(fuzz_board_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_board_stream.cpp LIBS corvano_core)
corvano_fuzz(fuzz_board_compose SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_board_compose.cpp LIBS corvano_core)
