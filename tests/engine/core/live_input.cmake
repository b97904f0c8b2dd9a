# The video decoder and the key-picture reader the live inputs feed.
corvano_test(test_video_decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_video_decoder.cpp
  LIBS corvano_core LABELS unit TIMEOUT 180)
add_dependencies(test_video_decoder klv_ts_mux)

# The live paths with a host polling and cycling start, stop and close:
# under ThreadSanitizer this is the race check of the engine's main path.
corvano_test(test_live_races SOURCES test_live_races.cpp LIBS ${CMAKE_DL_LIBS} PkgConfig::DISPLAY_TEST_XCB
  LABELS "peer;unit;x11;tsan" TIMEOUT 600)
target_include_directories(test_live_races PRIVATE ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_live_races corvano64)
corvano_test(test_key_picture SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_key_picture.cpp LIBS corvano_core LABELS unit)
