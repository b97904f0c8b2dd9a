# The encoder-board path against ffmpeg on the same dumped streams, idle CPU,
# and pacing jitter. Run by hand: build/bin/bench_board [--seconds N]
add_executable(bench_board ${CMAKE_CURRENT_LIST_DIR}/bench_board.cpp)
target_include_directories(bench_board PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/tests/engine)
target_link_libraries(bench_board PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(bench_board corvano64 board_sim)
