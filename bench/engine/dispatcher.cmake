# Dispatcher pacing precision and busy-wait CPU, delay mode against
# pass-through. Run by hand: build/bin/bench_dispatcher [--seconds N]
add_executable(bench_dispatcher bench_dispatcher.cpp)
target_link_libraries(bench_dispatcher PRIVATE corvano_core)
