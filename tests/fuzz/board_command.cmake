# The reply checks of the board's three commands, one target each, built
# from the player's source directly (the fuzz build leaves the player out).
foreach(kind state params ack)
  corvano_fuzz(fuzz_board_${kind}_reply
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_board_replies.cpp ${CMAKE_SOURCE_DIR}/player/board/board_command.cpp)
  target_include_directories(fuzz_board_${kind}_reply PRIVATE ${CMAKE_SOURCE_DIR}/player)
  string(TOUPPER ${kind} upper)
  target_compile_definitions(fuzz_board_${kind}_reply PRIVATE FUZZ_${upper}=1)
endforeach()
