# The player on aravis's fake GigE Vision camera.
if(TARGET player_core)
  player_test(test_player_gige 1 ENGINE SOURCES test_player_gige.cpp LIBS player_core Qt5::Test LABELS "x11;peer"
    TIMEOUT 180)
  target_include_directories(test_player_gige PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine/inputs)
  set_tests_properties(test_player_gige PROPERTIES RESOURCE_LOCK gige_fake_camera)
endif()
