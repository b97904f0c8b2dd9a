# Playback from the player: the playback dialog, then recordings the engine
# made from an ffmpeg sender, played, sought, tagged and re-sent by mouse
# (as its own ctest entry, so a skip there hides nothing here).
if(TARGET player_core)
  player_test(test_player_playback 1 ENGINE SOURCES test_player_playback.cpp LIBS player_core Qt5::Test
    LABELS "x11;unit" TIMEOUT 120)
  set_property(TEST test_player_playback APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=Playback.*")
  corvano_add_test(test_player_playback_e2e "x11;peer" $<TARGET_FILE:test_player_playback>)
  set_property(TEST test_player_playback_e2e APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=PlaybackEndToEnd.*")
  set_tests_properties(test_player_playback_e2e PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
