# Cost of a 1080p picture on the window path at four window sizes (fit and
# full, with and without an overlay callback) against the headless path, and
# mpv and ffplay into windows of the same size as references. Run by
# hand under an X server: xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_display
pkg_check_modules(BENCH_DISPLAY_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(bench_display ${CMAKE_CURRENT_LIST_DIR}/bench_display.cpp)
target_link_libraries(bench_display PRIVATE corvano_core PkgConfig::BENCH_DISPLAY_XCB)
target_include_directories(bench_display PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine)
