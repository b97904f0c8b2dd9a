# Tag index files: internal API through the engine's core library.
corvano_test(test_sdx_index SOURCES test_sdx_index.cpp LIBS corvano_core LABELS "unit;tsan" TIMEOUT 120)

# Recordings of live senders through the loaded library, judged by ffmpeg.
corvano_test(test_recording_live SOURCES test_recording_live.cpp LIBS ${CMAKE_DL_LIBS} LABELS "peer;unit;tsan" TIMEOUT 300)
target_include_directories(test_recording_live PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_recording_live corvano64 corvano-cli)

# The file player and its trick modes through the loaded library.
corvano_test(test_file_player SOURCES test_file_player.cpp LIBS ${CMAKE_DL_LIBS} LABELS "peer;unit" TIMEOUT 400)
target_include_directories(test_file_player PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_file_player corvano64)

# The recorder's API: names, drain at stop, refused folders.
corvano_test(test_recorder_units SOURCES test_recorder_units.cpp LIBS corvano_core LABELS "unit;tsan" TIMEOUT 120)
