# Recorder against ffmpeg -c copy on a high-rate multicast stream, and seeks
# and trick play in a long recording against ffmpeg -ss. Run by hand:
# build/bin/bench_recorder [--seconds N] [--mbps M] (--help); build/bin/bench_seek [--minutes N] [--seeks N]
foreach(b bench_recorder bench_seek)
  add_executable(${b} ${CMAKE_CURRENT_LIST_DIR}/${b}.cpp)
  target_include_directories(${b} PRIVATE ${CMAKE_SOURCE_DIR}/engine ${CMAKE_SOURCE_DIR}/tests/engine
    ${CMAKE_SOURCE_DIR}/tests/engine/recording)
  target_link_libraries(${b} PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(${b} corvano64)
endforeach()
# The tag index's writes are measured through the engine's own index functions.
target_link_libraries(bench_recorder PRIVATE corvano_core)
