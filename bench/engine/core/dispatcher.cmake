# Dispatcher pacing precision and busy-wait CPU, delay mode against
# pass-through. Run by hand: build/bin/bench_dispatcher [--seconds N]
add_executable(bench_dispatcher ${CMAKE_CURRENT_LIST_DIR}/bench_dispatcher.cpp)
target_link_libraries(bench_dispatcher PRIVATE corvano_core)
