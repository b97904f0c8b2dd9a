# The encoder board's command client: request bytes and reply checks
# (pure), and the exchange on loopback against a scripted board socket.
if(TARGET player_board)
  corvano_test(test_board_command SOURCES test_board_command.cpp LIBS player_board LABELS unit)
  corvano_test(test_board_exchange SOURCES test_board_exchange.cpp LIBS player_board
    LABELS "unit;tsan" TIMEOUT 120)
  corvano_test(test_board_discovery SOURCES test_board_discovery.cpp LIBS player_board LABELS "unit;tsan" TIMEOUT 60)
endif()

# The same client against the simulator's board mode.
if(TARGET player_board AND TARGET board_sim)
  corvano_test(test_board_sim_control SOURCES test_board_sim_control.cpp LIBS player_board LABELS "unit;peer"
    TIMEOUT 180)
  target_include_directories(test_board_sim_control PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine ${CMAKE_SOURCE_DIR}/engine)
  add_dependencies(test_board_sim_control board_sim)
endif()

# The "AI Encoder" dialog against the simulator and the real engine.
if(TARGET player_core AND TARGET board_sim)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Network Test)
  pkg_check_modules(AI_DIALOG_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
  player_test(test_player_ai_encoder 1 SOURCES test_player_ai_encoder.cpp
    LIBS player_core Qt5::Test PkgConfig::AI_DIALOG_AV ${CMAKE_DL_LIBS} LABELS "x11;peer" TIMEOUT 240)
  target_include_directories(test_player_ai_encoder PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine
    ${CMAKE_SOURCE_DIR}/tests/engine/board)
  add_dependencies(test_player_ai_encoder board_sim)
  if(TARGET corvano64)
    add_dependencies(test_player_ai_encoder corvano64)
  endif()
endif()

# The main window's entry; the dialog binds the real discovery port.
if(TARGET player_core AND TARGET board_sim)
  player_test(test_player_ai_menu 1 SOURCES test_player_ai_menu.cpp LIBS player_core Qt5::Test
    LABELS "x11;peer" TIMEOUT 120)
  target_include_directories(test_player_ai_menu PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine)
  add_dependencies(test_player_ai_menu board_sim)
  set_tests_properties(test_player_ai_menu PROPERTIES RESOURCE_LOCK board_discovery_30003)
endif()
