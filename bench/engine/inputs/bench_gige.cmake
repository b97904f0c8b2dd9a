# The GigE receiver at 1 Gbit/s (tools/gvsp_sender), recording raw to tmpfs,
# and beside aravis's own receiver on its fake camera. Run by hand:
# build/bin/bench_gige [--seconds N]
add_executable(bench_gige ${CMAKE_CURRENT_LIST_DIR}/bench_gige.cpp)
target_include_directories(bench_gige PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine)
target_link_libraries(bench_gige PRIVATE corvano_core)
add_dependencies(bench_gige gvsp_sender)
# Run by hand from anywhere: the sender beside it, the camera controller in the tree.
target_compile_definitions(bench_gige PRIVATE CORVANO_BENCH_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
