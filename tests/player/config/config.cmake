# The settings file with its sealed password, and the command line.
if(TARGET player_core)
  player_test(test_player_config 0 SOURCES test_player_config.cpp LIBS player_config LABELS unit)
  player_test(test_player_cmdline 0 SOURCES test_player_cmdline.cpp LIBS player_core LABELS unit)
endif()
