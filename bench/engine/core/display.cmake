# Cost of a 1080p picture on the window path (presented into a 1920x1080 X11
# window) against the headless path, as a ratio, and ffplay's display cost on
# the same X server as the reference (ffplay and ffmpeg from the PATH). Run by
# hand under an X server: xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_display
pkg_check_modules(BENCH_DISPLAY_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(bench_display ${CMAKE_CURRENT_LIST_DIR}/bench_display.cpp)
target_link_libraries(bench_display PRIVATE corvano_core PkgConfig::BENCH_DISPLAY_XCB)
target_include_directories(bench_display PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine)
