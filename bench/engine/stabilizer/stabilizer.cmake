# The stabilisers: cost of a 1080p picture on the display's window path
# against the plain path (run under an X server), and quality against
# ffmpeg's deshake and two-pass vidstab on the same shaky input.
#   xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/bench_stabilizer_cost
#   build/bin/bench_stabilizer_quality
find_package(OpenCV REQUIRED COMPONENTS core imgproc)
pkg_check_modules(BENCH_STAB_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(bench_stabilizer_cost ${CMAKE_CURRENT_LIST_DIR}/bench_stabilizer_cost.cpp)
target_link_libraries(bench_stabilizer_cost PRIVATE corvano_core opencv_core opencv_imgproc PkgConfig::BENCH_STAB_XCB)
target_include_directories(bench_stabilizer_cost PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine)
add_executable(bench_stabilizer_quality ${CMAKE_CURRENT_LIST_DIR}/bench_stabilizer_quality.cpp)
target_link_libraries(bench_stabilizer_quality PRIVATE corvano_core opencv_core opencv_imgproc)
target_include_directories(bench_stabilizer_quality PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine
  ${CMAKE_SOURCE_DIR}/tests/engine/stabilizer)
