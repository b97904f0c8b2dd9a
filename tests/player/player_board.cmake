# The encoder board's command client: request bytes and reply checks
# (pure), and the exchange on loopback against a scripted board socket.
if(TARGET player_board)
  corvano_test(test_board_command SOURCES test_board_command.cpp LIBS player_board LABELS unit)
  corvano_test(test_board_exchange SOURCES test_board_exchange.cpp LIBS player_board
    LABELS "unit;tsan" TIMEOUT 120)
endif()
