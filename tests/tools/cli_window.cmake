# corvano-cli --window on a real X server (xvfb-run) with a real sender.
corvano_test(test_cli_window SOURCES test_cli_window.cpp LABELS "x11;peer;unit" TIMEOUT 120)
target_include_directories(test_cli_window PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine ${CMAKE_SOURCE_DIR}/engine)
add_dependencies(test_cli_window corvano-cli)
