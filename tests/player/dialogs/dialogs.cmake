# The dialogs, against the real engine.
if(TARGET player_core)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Network Test)
  player_test(test_player_dialogs 1 SOURCES test_player_dialogs.cpp LIBS player_core Qt5::Test LABELS "x11;unit"
    TIMEOUT 300)
  set_target_properties(test_player_dialogs PROPERTIES BUILD_RPATH "\$ORIGIN")
  if(TARGET corvano64)
    add_dependencies(test_player_dialogs corvano64)
  endif()
endif()
