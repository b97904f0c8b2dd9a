# board_sim: a stand-in for the encoder board (libx265 through libavcodec),
# with its own wire code (board_wire.h), for tests and for use by hand.
# board_control.cpp is its board mode: the command port, announcements and
# the reachability port.
pkg_check_modules(BOARD_SIM_AV REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
add_executable(board_sim board_sim.cpp board_control.cpp)
target_link_libraries(board_sim PRIVATE PkgConfig::BOARD_SIM_AV Threads::Threads)
install(TARGETS board_sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
corvano_manpage(board_sim "encoder-board simulator: frame packets over UDP, .ai recordings, board commands")
