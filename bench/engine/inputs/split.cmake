# Split-picture mode, 4x4 slices at 25 fps: the engine's headless split path
# against ffmpeg decoding and stacking the same slice streams (CPU ratio), and
# the time from a frame's last datagram to its picture. Run by hand:
# build/bin/bench_split [--seconds N] [--size WxH]
add_executable(bench_split ${CMAKE_CURRENT_LIST_DIR}/bench_split.cpp)
target_include_directories(bench_split PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/tests/engine
  ${CMAKE_SOURCE_DIR}/tests/engine/inputs)
target_link_libraries(bench_split PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(bench_split corvano64 split_sender)
