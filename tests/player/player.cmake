# The player: settings file, command line, main window, dialogs, and the
# program itself started as a user would start it.

# Tests of the player run in a private home folder (set up by the shared
# main); x11 tests exit 77 (skipped) without an X server.
function(player_test name gui)
  cmake_parse_arguments(P "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(timeout_arg)
  if(P_TIMEOUT)
    set(timeout_arg TIMEOUT ${P_TIMEOUT})
  endif()
  corvano_test(${name} SOURCES ${P_SOURCES} player_test_main.cpp LIBS ${P_LIBS} LABELS ${P_LABELS} ${timeout_arg})
  target_compile_definitions(${name} PRIVATE PLAYER_TEST_GUI=${gui})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

if(TARGET player_config)
  player_test(test_player_config 0 SOURCES test_player_config.cpp LIBS player_config LABELS unit)
endif()
