# The live input's parsers of outside bytes.
corvano_fuzz(fuzz_rtp_announcement SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_rtp_announcement.cpp LIBS corvano_core)
corvano_fuzz(fuzz_data_path SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_data_path.cpp LIBS corvano_core)
corvano_fuzz(fuzz_picture_start SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_picture_start.cpp LIBS corvano_core)
corvano_fuzz(fuzz_key_picture SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_key_picture.cpp LIBS corvano_core)
