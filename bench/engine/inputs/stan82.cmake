# 1080p25 uncompressed RTP video: the engine's receiver against GStreamer's
# rtpvrawdepay and ffmpeg's SAP demuxer on tools/raw_rtp_sender's stream.
# Run by hand: build/bin/bench_stan82 [--seconds N]
add_executable(bench_stan82 ${CMAKE_CURRENT_LIST_DIR}/bench_stan82.cpp)
target_include_directories(bench_stan82 PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine)
target_link_libraries(bench_stan82 PRIVATE corvano_core)
add_dependencies(bench_stan82 raw_rtp_sender)
