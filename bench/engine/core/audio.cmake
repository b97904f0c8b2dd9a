# Audio latency from a queued packet to its samples leaving the callback.
add_executable(bench_audio ${CMAKE_CURRENT_LIST_DIR}/bench_audio.cpp)
target_link_libraries(bench_audio PRIVATE corvano_core)
target_include_directories(bench_audio PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine)
