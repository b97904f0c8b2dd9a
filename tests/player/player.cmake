# The player: the KLV time stamp parser, the main window, and the program
# itself started as a user would start it.

if(TARGET player_core)
  player_test(test_player_klv 0 SOURCES test_player_klv.cpp LIBS player_klv Qt5::Core LABELS unit)
endif()

if(TARGET player_core)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Network Test)
  # The window tests load the real engine beside them, as the player does.
  pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
  player_test(test_player_window 1 ENGINE SOURCES test_player_window.cpp LIBS player_core Qt5::Test PkgConfig::XCB
    LABELS "x11;unit" TIMEOUT 300)

  # The window's control, against the real engine.
  player_test(test_player_control 1 ENGINE SOURCES test_player_control.cpp LIBS player_core Qt5::Test
    LABELS "x11;unit" TIMEOUT 300)
  # The board datagram test listens on the board's fixed port.
  set_tests_properties(test_player_control PROPERTIES RESOURCE_LOCK board_port_3100)
endif()

if(TARGET player_core AND TARGET tavrin_player64)
  # The program as a user starts it, with and without the library beside it.
  player_test(test_player_process 1 SOURCES test_player_process.cpp LIBS Qt5::Widgets Qt5::Network PkgConfig::XCB
    LABELS "x11" TIMEOUT 120)
  add_dependencies(test_player_process tavrin_player64)
  # It reads the screen: no other test's window may be on it meanwhile.
  set_tests_properties(test_player_process PROPERTIES RUN_SERIAL TRUE)

  # A real ffmpeg sender into the player: the audio menu against the
  # stream's tracks, and (as its own ctest entry, so a skip there hides
  # nothing here) the video shown in the player's frame.
  player_test(test_player_stream 1 ENGINE SOURCES test_player_stream.cpp LIBS player_core Qt5::Test LABELS "x11;peer"
    TIMEOUT 180)
  set_property(TEST test_player_stream APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-LiveStream.*Video*:*KeyFile*")
  corvano_add_test(test_player_video "x11;peer" $<TARGET_FILE:test_player_stream>)
  set_property(TEST test_player_video APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=LiveStream.*Video*")

  # The "Stan 82" transport against ffmpeg's sap muxer; announcements use
  # the well-known SAP port.
  player_test(test_player_stan82 1 ENGINE SOURCES test_player_stan82.cpp LIBS player_core Qt5::Test LABELS "x11;peer"
    TIMEOUT 120)
  set_tests_properties(test_player_stan82 PROPERTIES RESOURCE_LOCK corvano_port_9875)
  # The split-picture transport against the project's split sender.
  player_test(test_player_split 1 ENGINE SOURCES test_player_split.cpp LIBS player_core Qt5::Test LABELS "x11;peer"
    TIMEOUT 120)
  add_dependencies(test_player_split split_sender)
  set_tests_properties(test_player_video PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  # The stored RTSP password through every key-file fault, against a server
  # requiring it: several starts of the window, so an entry of its own.
  corvano_add_test(test_player_rtsp_keys "x11;peer" $<TARGET_FILE:test_player_stream>)
  set_property(TEST test_player_rtsp_keys APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=*KeyFile*")
  set_tests_properties(test_player_rtsp_keys PROPERTIES TIMEOUT 240 SKIP_RETURN_CODE 77
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
