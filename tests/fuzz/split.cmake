# The split-picture input's parsers of outside bytes.
corvano_fuzz(fuzz_split_reassembly SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_split_reassembly.cpp LIBS corvano_core)
corvano_fuzz(fuzz_split_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_split_config.cpp LIBS corvano_core)
