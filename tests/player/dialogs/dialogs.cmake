# The dialogs, against the real engine.
if(TARGET player_core)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Network Test)
  player_test(test_player_dialogs 1 ENGINE SOURCES test_player_dialogs.cpp LIBS player_core Qt5::Test
    LABELS "x11;unit" TIMEOUT 300)
endif()
