# Headless live path (UDP MPEG-TS or H.264/H.265 over RTP -> decode -> RGBA
# -> overlay callback) of the loaded engine against ffmpeg, mpv and GStreamer
# on the same 1080p25 stream: CPU ratio and latency difference. Run by hand:
# build/bin/bench_live_input [--seconds N] [--input ts|rtp|rtp265|all]
pkg_check_modules(BENCH_LIVE_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
add_executable(bench_live_input ${CMAKE_CURRENT_LIST_DIR}/bench_live_input.cpp)
target_include_directories(bench_live_input PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/tests/engine)
target_link_libraries(bench_live_input PRIVATE PkgConfig::BENCH_LIVE_FFMPEG ${CMAKE_DL_LIBS})
add_dependencies(bench_live_input corvano64)

# Joins running streams at evenly spread points of the picture group (both
# inputs, both codecs, 1 s and 10 s groups, 300 kbit/s and 20 Mbit/s) and
# times the first picture. Run by hand: build/bin/bench_join_sweep [--help]
add_executable(bench_join_sweep ${CMAKE_CURRENT_LIST_DIR}/bench_join_sweep.cpp)
target_include_directories(bench_join_sweep PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/tests/engine
  ${CMAKE_SOURCE_DIR}/tests/engine/field)
target_link_libraries(bench_join_sweep PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(bench_join_sweep corvano64)
